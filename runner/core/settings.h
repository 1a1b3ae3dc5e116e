// The hub's settings from its environment: every variable the hub reads, each
// through its one accessor here, read again at each call. The launcher's
// choice of tree, data directory and window takes the place of ZORVIN_ROOT,
// ZORVIN_DATA and ZORVIN_NO_WINDOW within the process (setLaunchChoice); the
// process environment itself is never changed.
#pragma once

#include <string>

namespace zorvin {

// The variable's value when it is a decimal integer (optional sign, digits,
// nothing else), else the default.
int envInt(const char* name, int fallback);

// envInt for a port: a value outside 1 to 65535 gives the default as well,
// rather than another port after wrapping.
int envPort(const char* name, int fallback);

struct hubPorts {
  int hub;  // the front door, on every interface
  int pg;   // the rest on 127.0.0.1
  int api;
  int web;
  int rest;
};

// ZORVIN_HUB_PORT, ZORVIN_PG_PORT, ZORVIN_API_PORT, ZORVIN_WEB_PORT,
// ZORVIN_REST_PORT, each with its default.
hubPorts readPorts();

// What the launcher chose for the hub it runs in this process.
struct launchChoice {
  std::string root;
  std::string data;
  bool noWindow = false;
};
void setLaunchChoice(const launchChoice& choice);

std::string rootSetting();              // the launcher's root, else ZORVIN_ROOT
std::string dataDirSetting();           // the launcher's data directory, else ZORVIN_DATA
bool statusWindowDisabled();            // the launcher's choice, else ZORVIN_NO_WINDOW is "1"
std::string tempDir();                  // TMPDIR, "/tmp" when unset or empty
std::string cloudAPIURL();              // ZORVIN_CLOUD_API_URL, else the build's cloud URL
std::string cloudSupabaseURLSetting();  // ZORVIN_CLOUD_SUPABASE_URL
std::string cloudAnonKeySetting();      // ZORVIN_CLOUD_ANON_KEY
std::string hubHostSetting();           // ZORVIN_HUB_HOST
bool hubDevMode();                      // ZORVIN_HUB_DEV is "1"
std::string updateURLSetting();         // ZORVIN_UPDATE_URL
std::string backupDirSetting();         // ZORVIN_BACKUP_DIR
std::string homeDirSetting();           // HOME
std::string localAppDataSetting();      // LOCALAPPDATA
std::string xdgCacheHomeSetting();      // XDG_CACHE_HOME

}  // namespace zorvin
