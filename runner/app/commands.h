// The program's entry: process-wide set-up, then one command word.
#pragma once

namespace zorvin {

inline constexpr const char* USAGE_LINE = "zorvin-hub run | install | uninstall";

// Runs the command line and gives the process's exit status.
int hubMain(int argc, char** argv);

}  // namespace zorvin
