/*
 * Builds the backend's command line and environment from the ports, the cloud settings and the
 * layout, then hands both to startService with the port to wait for. Building is separate from
 * starting, so apiCommand launches nothing by itself. No state is kept here between calls.
 */
#include "services/api.h"
#include "core/settings.h"

#include "base/envlist.h"
#include "base/paths.h"
#include "build_settings.h"
#include "core/children.h"
#include "db/pgenv.h"
#include "db/secret.h"

namespace zorvin {
namespace {}  // namespace

// The backend listens on apiPort, takes the hub's port as its Supabase address and goes to the
// database directly on pgPort. With apiPort 8000 and hubPort 8080, SUPABASE_URL ends in ":8080"
// while PORT and "--port" are both 8000.
Command apiCommand(int apiPort, int hubPort, int pgPort, const std::string& cloudURL,
                   const std::string& anonKey, const layout& l) {
  const std::string hub = std::to_string(hubPort);
  EnvList env = pgEnv(l);
  env.insert(env.end(), {
                            "ZORVIN_MODE=hub",
                            "SUPABASE_URL=http://127.0.0.1:" + hub,
                            "ZORVIN_DB_DSN=" + clinicDatabaseURI("postgres", pgPort),
                            "ZORVIN_JWT_PRIVATE_KEY_FILE=" + joinPath({l.data, "jwt.pem"}),
                            "ZORVIN_FILES_DIR=" + joinPath({l.data, "files"}),
                            "ZORVIN_CLOUD_SUPABASE_URL=" + cloudURL,
                            "ZORVIN_CLOUD_ANON_KEY=" + anonKey,
                            "ZORVIN_CLOUD_API_URL=" + textSetting("ZORVIN_CLOUD_API_URL"),
                            "PYTHONPATH=" + joinPath({l.backend, "vendor"}),
                            "PYTHONNOUSERSITE=1",
                            "PYTHONDONTWRITEBYTECODE=1",
                            "PYTHONUTF8=1",
                            std::string("ZORVIN_APP_VERSION=") + hubVersion,
                            "ZORVIN_HUB_HOST=" + textSetting("ZORVIN_HUB_HOST"),
                            "ZORVIN_HUB_PORT=" + hub,
                            "CORS_ORIGINS=http://127.0.0.1:" + hub + ",http://localhost:" + hub,
                            "PORT=" + std::to_string(apiPort),
                        });
  // Python's "-m" looks in the working directory first, so dir must stay the backend for app.main
  // to be found.
  return Command{
      .program = l.python.empty() ? "python3" : l.python,
      .args = {"-m", "uvicorn", "app.main:app", "--host", "127.0.0.1", "--port",
               std::to_string(apiPort)},
      .env = std::move(env),
      .dir = l.backend,
  };
}

Status startAPI(int apiPort, int hubPort, int pgPort, const std::string& cloudURL,
                const std::string& anonKey, const layout& l) {
  return startService(apiCommand(apiPort, hubPort, pgPort, cloudURL, anonKey, l), apiPort,
                      API_START_LIMIT);
}

}  // namespace zorvin
