#include "frontdoor/status_window.h"
#include "core/settings.h"

#include <thread>

#include "base/paths.h"
#include "base/spawn.h"

namespace zorvin {

void openStatusWindow(const std::string& url) {
  Command window =
      isFile(CHROME_PROGRAM)
          ? Command{.program = CHROME_PROGRAM,
                    .args = {"--app=" + url, std::string("--window-size=") + STATUS_WINDOW_SIZE}}
          : Command{.program = "open", .args = {url}};
  auto pid = spawnProcess(window);
  if (!pid) return;
  // Nobody waits for the window, but its process must not stay a zombie.
  std::thread([pid = *pid] { (void)waitProcess(pid); }).detach();
}

void openDesk(int hubPort) {
  if (statusWindowDisabled()) return;
  openStatusWindow("http://127.0.0.1:" + std::to_string(hubPort) + "/desk");
}

}  // namespace zorvin
