// The hub's settings that come from its environment: the five ports.
#pragma once

namespace zorvin {

// The variable's value when it is a decimal integer (optional sign, digits,
// nothing else), else the default.
int envInt(const char* name, int fallback);

struct hubPorts {
  int hub;  // the front door, on every interface
  int pg;   // the rest on 127.0.0.1
  int api;
  int web;
  int rest;
};

// The five ports from their environment variables or their defaults.
hubPorts readPorts();

}  // namespace zorvin
