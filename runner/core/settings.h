// The hub's settings from its environment. Every variable the hub reads is a
// row of the one table in base/settings_table.h, read through it again at
// each call (textSetting, flagSetting, integerSetting). Here: the five ports
// as one record, and the launcher's choice of tree, data directory and window,
// which takes the place of ZORVIN_ROOT, ZORVIN_DATA and ZORVIN_NO_WINDOW within
// the process (setLaunchChoice); the process environment itself is never
// changed.
#pragma once

#include <string>

#include "base/settings_table.h"

namespace zorvin {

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

std::string rootSetting();     // the launcher's root, else ZORVIN_ROOT
std::string dataDirSetting();  // the launcher's data directory, else ZORVIN_DATA
bool statusWindowDisabled();   // the launcher's choice, else ZORVIN_NO_WINDOW

}  // namespace zorvin
