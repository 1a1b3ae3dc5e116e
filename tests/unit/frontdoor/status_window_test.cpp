#include "frontdoor/status_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/envlist.h"
#include "core/children.h"
#include "frontdoor/network.h"
#include "support/env_guard.h"
#include "support/temp_tree.h"

namespace zorvin {
namespace {

using testing::readFile;
using testing::TempTree;

// Puts a folder of recording stand-ins first on PATH for one test; the
// environment is put back as it was when it goes.
class StandIns {
 public:
  testing::EnvGuard env;

  StandIns() { env.set("PATH", tree_.dir("bin") + ":" + envValue("PATH")); }
  // A program that writes its arguments, one a line, to <name>.args.
  void record(const std::string& name) {
    tree_.file("bin/" + name,
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argsPath(name) + ".tmp\nmv " +
                   argsPath(name) + ".tmp " + argsPath(name) + "\n",
               true);
  }
  std::string argsPath(const std::string& name) const { return tree_.path(name + ".args"); }
  // The recorded arguments, waiting a little for the program to run.
  std::string recorded(const std::string& name) const {
    for (int i = 0; i < 100; ++i) {
      std::string args = readFile(argsPath(name));
      if (!args.empty()) return args;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

 private:
  TempTree tree_;
};

TEST(StatusWindow, OpenDeskHandsTheDeskURLToOpen) {
  StandIns standIns;
  standIns.record("open");
  for (const char* value : {"true", "yes", "01", ""}) {
    standIns.env.set("ZORVIN_NO_WINDOW", value);
    ::unlink(standIns.argsPath("open").c_str());
    openDesk(8456);
    EXPECT_EQ(standIns.recorded("open"), "http://127.0.0.1:8456/desk\n") << value;
  }
}

TEST(StatusWindow, NoWindowWhenSwitchedOff) {
  StandIns standIns;
  standIns.record("open");
  standIns.env.set("ZORVIN_NO_WINDOW", "1");
  openDesk(8456);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(readFile(standIns.argsPath("open")), "");
}

TEST(Advertise, TracksTheAnnouncer) {
  StandIns standIns;
  standIns.record("dns-sd");
  // Children are counted relative to this snapshot, because earlier tests in the same process may
  // have left some behind.
  auto before = childrenSnapshot().size();
  advertise(8457);
  EXPECT_EQ(standIns.recorded("dns-sd"), "-R\nZorvin\n_http._tcp\nlocal\n8457\n");
  auto children = childrenSnapshot();
  ASSERT_EQ(children.size(), before + 1);
  EXPECT_EQ(children.back()->program(), "dns-sd");
}

TEST(Advertise, SilentWithoutTheTool) {
  StandIns standIns;
  standIns.env.set("PATH", "/nonexistent");
  auto before = childrenSnapshot().size();
  advertise(8457);
  EXPECT_EQ(childrenSnapshot().size(), before);
}

}  // namespace
}  // namespace zorvin
