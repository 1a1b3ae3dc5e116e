// The launch modes of a start without arguments: from an application
// bundle's resources, or from the payload appended to the executable, which
// is unpacked once per payload into a version directory of the user's cache.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "launcher/payload.h"
#include "launcher/prepare_page.h"
#include "opsreport/send.h"

namespace zorvin {

inline constexpr std::chrono::milliseconds ALREADY_OPEN_TIMEOUT{300};
inline constexpr std::chrono::milliseconds STATUS_REQUEST_TIMEOUT{800};
inline constexpr std::chrono::seconds STOP_REQUEST_TIMEOUT{2};
inline constexpr std::chrono::seconds STOPPED_HUB_PORT_WAIT{4};
// The previous hub's delayed kill ends it 3 s after its stop request.
inline constexpr std::chrono::seconds PREVIOUS_HUB_EXIT_WAIT{5};
inline constexpr std::chrono::seconds STOPPED_CLUSTER_PORT_WAIT{20};
// How often a launch that waits for another one looks again.
inline constexpr std::chrono::milliseconds LAUNCH_LOCK_RETRY{250};
inline constexpr mode_t DATA_DIR_MODE = 0700;
inline constexpr mode_t DATA_PARENT_MODE = 0755;
inline constexpr mode_t MARKER_MODE = 0644;
inline constexpr mode_t LAUNCH_LOG_MODE = 0666;

inline constexpr const char* NOTE_FILES_COMPLETE = "اكتملت الملفات. نبدأ تشغيل العيادة.";
inline constexpr const char* NOTE_UPDATING_PREVIOUS = "نحدّث النسخة السابقة إلى الإصدار الجديد...";

// What the launcher uses from the rest of the hub. The command entry passes
// the hub's own; tests pass theirs.
struct launchParts {
  std::function<Status()> run;  // the hub's run loop
  std::function<void(const std::string& url)> openStatusWindow;
  std::function<void(opsreport::sendRequest)> send;  // the ops report's Send
  // The desk's stored assets for the preparation page, by the decoded path.
  std::function<httpAnswer(std::string_view decodedPath)> asset;
  // The hub port probed on 127.0.0.1 and the preparation page's port: fixed
  // in the program (8080 and 8799), whatever the environment says; only tests
  // set others, so that they never reach a hub that runs on this computer.
  int hubPort = LAUNCHER_HUB_PORT;
  int pagePort = PREPARE_PAGE_PORT;
};

// The start without any argument: a launch from a bundle or from a payload
// gives the exit status (always 0, failures having been reported); none when
// neither applies and the start is a plain "run".
std::optional<int> launchModes(const launchParts& parts);

// The resources directory of the bundle the executable runs from, when it
// holds an installation ("pgsql" inside); else "".
std::string appResources();

// Opens the desk of a healthy hub of this version, or runs the hub from the
// resources directory. A running hub is never stopped here.
Status launchApp(const std::string& resources, const launchParts& parts);

// Unpacks the payload when its version directory is not complete, stops a
// previous hub, removes older versions and runs the hub from the version
// directory, one launch at a time per cache directory: a launch that finds
// another one preparing opens that one's page or desk instead. Failures after
// the preparation page may have appeared are reported here; the error
// returned is an earlier one (cache, home or "launch lock: %s").
Status launchPayload(payload source, const launchParts& parts);

// "LOCALAPPDATA" when set, else the user's cache directory: Library/Caches in
// the home directory on macOS, "XDG_CACHE_HOME" or ~/.cache elsewhere.
// Errors: "$HOME is not defined" (with "$XDG_CACHE_HOME" named off macOS).
Result<std::string> cacheRoot();

// ~/Library/Application Support/Zorvin/data; "$HOME is not defined".
Result<std::string> clinicDataDir();

// Creates the data directory (0700), points the hub at the root and the data,
// sends the process log and the children's output to a fresh "launch.log",
// and runs the hub. The run loop's error, or the data directory's.
Status runEmbedded(const std::string& root, const std::string& dataDir, bool pageShowing,
                   const launchParts& parts);

// Moves the legacy data directory to the data directory by one rename, when
// only the legacy one exists. Errors are ignored.
void migrateLegacyData(const std::string& legacyDir, const std::string& dataDir);

// Asks the hub on the hub port to stop and waits for its port; stops a
// cluster left running with this version's pg_ctl; then waits at most 20 s
// for the port to close.
void stopPreviousHub(const std::string& versionDir, const std::string& dataDir,
                     const launchParts& parts);

// Removes the product directory's "v-" directories other than this version's,
// and "app"; everything else stays. Errors are ignored.
void cleanupOldVersions(const std::string& productDir, const std::string& versionDir);

// True for a directory, symbolic links followed; false on any error.
bool dirExists(const std::string& path);

// True when 127.0.0.1 accepts a connection on the port within 300 ms.
bool alreadyOpen(int hubPort);

// True when the hub on the port answers its status document with this very
// version and a phase other than "error", within 800 ms.
bool sameHealthyHubRunning(int hubPort);

}  // namespace zorvin
