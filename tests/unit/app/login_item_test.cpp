/*
 * Checks the text and the place of the macOS login item. The whole property list is compared once,
 * for a plain path; paths with special characters are then checked only in the program array, and
 * the file's place against several values of HOME.
 */
#include "app/login_item.h"
#include "support/env_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zorvin {
namespace {

TEST(LaunchAgentText, PlainPathIsWrittenUnchanged) {
  // The space in the path needs no quoting, since each argument has a string element of its own.
  EXPECT_EQ(launchAgentText("/Applications/Zorvin Hub.app/Contents/MacOS/zorvin-hub"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>com.zorvin.hub</string>\n"
            "  <key>ProgramArguments</key><array>"
            "<string>/Applications/Zorvin Hub.app/Contents/MacOS/zorvin-hub</string>"
            "<string>run</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "</dict></plist>\n");
}

TEST(LaunchAgentText, MarkupCharactersInThePathAreEscaped) {
  struct Case {
    std::string path;
    std::string written;
  };
  // Quotes and ü stay as they are, being allowed in element text. A path that already holds
  // "&amp;" is escaped once more, so that reading the list gives back the same path.
  const Case cases[] = {
      {"/opt/a&b/hub", "/opt/a&amp;b/hub"},   {"/opt/<x>/hub", "/opt/&lt;x&gt;/hub"},
      {"/opt/]]>/hub", "/opt/]]&gt;/hub"},    {"/opt/&amp;/hub", "/opt/&amp;amp;/hub"},
      {"/opt/\"q' ü/hub", "/opt/\"q' ü/hub"},
  };
  for (const auto& c : cases) {
    std::string text = launchAgentText(c.path);
    EXPECT_NE(text.find("<array><string>" + c.written + "</string><string>run</string>"),
              std::string::npos)
        << c.path << "\n"
        << text;
  }
}

TEST(DarwinPlistPath, LiesInTheHomeLaunchAgentsFolder) {
  struct Case {
    const char* home;
    std::string path;
  };
  // A trailing slash in HOME is not doubled, and an empty HOME gives the same relative path as an
  // unset one.
  const Case cases[] = {
      {"/Users/clinic", "/Users/clinic/Library/LaunchAgents/com.zorvin.hub.plist"},
      {"/Users/clinic/", "/Users/clinic/Library/LaunchAgents/com.zorvin.hub.plist"},
      {"", "Library/LaunchAgents/com.zorvin.hub.plist"},
      {nullptr, "Library/LaunchAgents/com.zorvin.hub.plist"},
  };
  testing::EnvGuard env;
  for (const auto& c : cases) {
    if (c.home) {
      env.set("HOME", c.home);
    } else {
      env.unset("HOME");
    }
    EXPECT_EQ(darwinPlistPath(), c.path) << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace zorvin
