#include "launcher/launch.h"
#include "core/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/curl_handle.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/rotating_log.h"
#include "base/socket_owner.h"
#include "base/spawn.h"
#include "base/tcp.h"
#include "build_settings.h"
#include "core/children.h"
#include "core/desk.h"
#include "core/log_bounds.h"
#include "core/process_state.h"
#include "db/postmaster.h"
#include "launcher/extract.h"
#include "launcher/launch_failure.h"
#include "launcher/launch_lock.h"

namespace zorvin {
namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* PRODUCT_DIR_NAME = "Zorvin";
constexpr const char* VERSION_DIR_PREFIX = "v-";
constexpr const char* LEGACY_DIR_NAME = "app";
constexpr const char* DATA_DIR_NAME = "data";
constexpr const char* MARKER_NAME = ".payload";
constexpr const char* LAUNCH_LOG_NAME = "launch.log";

std::string hubURL(int hubPort, const char* path) {
  return "http://" + std::string(LOOPBACK) + ":" + std::to_string(hubPort) + path;
}

Result<std::string> homeDir() {
  std::string home = textSetting("HOME");
  if (home.empty()) return makeError("$HOME is not defined");
  return home;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing; any error counts
  // as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One request to the hub on loopback: the body when any answer arrived.
std::optional<std::string> askHub(const std::string& url, bool post,
                                  std::chrono::milliseconds limit) {
  Result<curlHandle> handle = newCurlHandle(limit);
  if (!handle) return std::nullopt;
  const curlLibrary& curl = libcurl();
  CURL* h = handle->get();
  std::string body;
  // Declared outside the if because libcurl keeps a pointer to the list, not a copy: it has to
  // live until easy_perform returns.
  curlHeaders headers;
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (post) {
    // An empty body and no content type, as the front door's stop expects.
    headers = curlHeaderList({"Content-Type:"});
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  // Only the transfer is judged here, not the HTTP status. An empty body is still an answer, which
  // is enough for stopPreviousHub; sameHealthyHubRunning goes on to parse the text.
  if (curl.easy_perform(h) != CURLE_OK) return std::nullopt;
  return body;
}

}  // namespace

// The version directory is complete when its marker holds this payload's
// identifier and the two programs the hub needs first are in place.
bool versionComplete(const std::string& versionDir, const payloadIdentifier& id) {
  // The marker is compared with the whole identifier, since the directory's name carries only the
  // start of it.
  auto marker = readFile(joinPath({versionDir, MARKER_NAME}));
  return marker && *marker == std::string(id.begin(), id.end()) &&
         dirExists(joinPath({versionDir, "pgsql"})) &&
         pathExists(joinPath({versionDir, "bin", "postgrest"}));
}

Status unpackVersion(const payload& source, Result<std::unique_ptr<zipReader>> archive,
                     const std::string& versionDir, const fileProgress& progress) {
  if (Status extracted = extractPayload(source, std::move(archive), versionDir, progress);
      !extracted) {
    return extracted;
  }
  // Every unpacked file and folder is durable by now: the marker may vouch.
  const payloadIdentifier& id = source.identifier();
  return writeFile(joinPath({versionDir, MARKER_NAME}), std::string(id.begin(), id.end()),
                   MARKER_MODE);
}

namespace {

std::string postmasterPid(const std::string& dataDir) {
  return joinPath({dataDir, "pg", "postmaster.pid"});
}

// Unpacks the payload from its opened archive with the page showing its
// progress, then marks the version directory complete. An error here has been
// reported already.
bool unpack(const payload& source, Result<std::unique_ptr<zipReader>> archive,
            const std::string& versionDir, const std::string& productDir,
            const std::string& dataDir, const std::shared_ptr<preparePage>& page,
            const launchParts& parts) {
  Status extracted =
      unpackVersion(source, std::move(archive), versionDir, [&page](int64_t done, int64_t total) {
        if (page) page->files(done, total);
      });
  if (!extracted) {
    reportLaunchError(extracted.error().text, page, parts);
    return false;
  }
  migrateLegacyData(joinPath({productDir, LEGACY_DIR_NAME, "hub", DATA_DIR_NAME}), dataDir);
  if (page) page->note(NOTE_FILES_COMPLETE);
  return true;
}

void openExistingDesk(const launchParts& parts) {
  if (parts.openStatusWindow) parts.openStatusWindow(hubURL(parts.hubPort, "/desk"));
}

// Takes the product directory's launch lock. While another launch holds it,
// this one never touches the version directory: it opens that launch's
// preparation page when it shows, or its desk once its hub is healthy, and
// gives null then; or takes the lock once the other launch lets it go.
Result<std::unique_ptr<launchLock>> takeLaunchLock(const std::string& productDir,
                                                   const launchParts& parts) {
  // The lock file lives in this directory, and open creates a missing file but not its missing
  // parent.
  Status made = makeDirs(productDir, UNPACKED_DIR_MODE);
  if (!made) return made.error();
  const std::string path = joinPath({productDir, LAUNCH_LOCK_NAME});
  for (;;) {
    auto lock = launchLock::tryTake(path);
    // An error and a lock taken both end the wait. A null pointer without an error means another
    // launch holds the lock, and only then is its page or desk looked for.
    if (!lock || *lock) return lock;
    if (tcpConnects(LOOPBACK, parts.pagePort, ALREADY_OPEN_TIMEOUT)) {
      if (parts.openStatusWindow) parts.openStatusWindow(preparePageURL(parts.pagePort));
      return lock;
    }
    if (sameHealthyHubRunning(parts.hubPort)) {
      openExistingDesk(parts);
      return lock;
    }
    std::this_thread::sleep_for(LAUNCH_LOCK_RETRY);
  }
}

// Beside the hub: removes the older versions, then keeps the launch lock
// until the hub answers on its port or the launch is over, so that a launch
// started meanwhile finds this one's page or desk rather than a second hub
// starting, and never a version directory being removed under it.
void afterStart(std::unique_ptr<launchLock> lock, const std::string& productDir,
                const std::string& versionDir, int hubPort,
                const std::shared_ptr<std::atomic<bool>>& launchOver) {
  cleanupOldVersions(productDir, versionDir);
  while (!*launchOver && !alreadyOpen(hubPort)) std::this_thread::sleep_for(LAUNCH_LOCK_RETRY);
  lock.reset();
}

}  // namespace

std::optional<int> launchModes(const launchParts& parts) {
  std::string resources = appResources();
  if (!resources.empty()) {
    Status launched = launchApp(resources, parts);
    if (!launched) reportLaunchError(launched.error().text, nullptr, parts);
    return 0;
  }
  auto executable = executablePathAtStart();
  if (!executable) return std::nullopt;
  payload source = openPayload(*executable);
  if (!source.found()) return std::nullopt;
  Status launched = launchPayload(std::move(source), parts);
  // No page to pass: the errors launchPayload returns come from the cache root, the data
  // directory's path or the launch lock, all before startPreparePage.
  if (!launched) reportLaunchError(launched.error().text, nullptr, parts);
  return 0;
}

std::string appResources() {
  auto executable = executablePathAtStart();
  if (!executable) return "";
  // Links are resolved first so that a link placed elsewhere still leads into the bundle: one
  // pointing to X.app/Contents/MacOS/x gives X.app/Contents/Resources.
  auto resolved = resolveSymlinks(*executable);
  std::string base = resolved ? dirName(*resolved) : ".";
  std::string candidate = joinPath({base, "..", "Resources"});
  return dirExists(joinPath({candidate, "pgsql"})) ? candidate : "";
}

Status launchApp(const std::string& resources, const launchParts& parts) {
  auto dataDir = clinicDataDir();
  if (!dataDir) return dataDir.error();
  if (sameHealthyHubRunning(parts.hubPort)) {
    openExistingDesk(parts);
    return success();
  }
  // This path starts no preparation page, so noWindow stays false.
  return runEmbedded(resources, *dataDir, false, parts);
}

Status launchPayload(payload source, const launchParts& parts) {
  auto cache = cacheRoot();
  if (!cache) return cache.error();
  const std::string productDir = joinPath({*cache, PRODUCT_DIR_NAME});
  const std::string versionDir = joinPath(
      {productDir,
       VERSION_DIR_PREFIX + hexLower(source.identifier()).substr(0, 2 * PAYLOAD_ID_NAME_BYTES)});
  auto dataDir = clinicDataDir();
  if (!dataDir) return dataDir.error();
  auto lock = takeLaunchLock(productDir, parts);
  if (!lock) return wrap("launch lock", lock.error());
  if (!*lock) return success();  // the other launch's page or desk is open

  const bool needsExtraction = !versionComplete(versionDir, source.identifier());
  if (!needsExtraction && sameHealthyHubRunning(parts.hubPort)) {
    openExistingDesk(parts);
    return success();
  }
  std::shared_ptr<preparePage> page;
  if (needsExtraction) {
    // Before the page's threads start: see extractPayload.
    auto archive = openPayloadArchive(source);
    page = startPreparePage({.asset = parts.asset,
                             .openStatusWindow = parts.openStatusWindow,
                             .pagePort = parts.pagePort,
                             .hubPort = parts.hubPort});
    if (!unpack(source, std::move(archive), versionDir, productDir, *dataDir, page, parts)) {
      return success();
    }
  }
  source.close();

  if (alreadyOpen(parts.hubPort) || pathExists(postmasterPid(*dataDir))) {
    if (page) page->note(NOTE_UPDATING_PREVIOUS);
    stopPreviousHub(versionDir, *dataDir, parts);
  }
  auto launchOver = std::make_shared<std::atomic<bool>>(false);
  std::thread(afterStart, std::move(*lock), productDir, versionDir, parts.hubPort, launchOver)
      .detach();
  if (page) page->watchPort();
  Status ran = runEmbedded(versionDir, *dataDir, page != nullptr, parts);
  *launchOver = true;
  if (!ran) reportLaunchError(ran.error().text, page, parts);
  return success();
}

Result<std::string> cacheRoot() {
  std::string local = textSetting("LOCALAPPDATA");
  if (!local.empty()) return local;
#ifdef __APPLE__
  auto home = homeDir();
  if (!home) return home.error();
  return joinPath({*home, "Library", "Caches"});
#else
  std::string xdg = textSetting("XDG_CACHE_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = textSetting("HOME");
  if (home.empty()) return makeError("neither $XDG_CACHE_HOME nor $HOME are defined");
  return joinPath({home, ".cache"});
#endif
}

Result<std::string> clinicDataDir() {
  auto home = homeDir();
  if (!home) return home.error();
  // The same path on every platform, unlike cacheRoot. It lies apart from the version directories,
  // so data outlives the version that wrote it.
  return joinPath({*home, "Library", "Application Support", PRODUCT_DIR_NAME, DATA_DIR_NAME});
}

Status runEmbedded(const std::string& root, const std::string& dataDir, bool pageShowing,
                   const launchParts& parts) {
  Status made = makeDirs(dataDir, DATA_DIR_MODE);
  if (!made) return made;
  setLaunchChoice({.root = root, .data = dataDir, .noWindow = pageShowing});
  // The previous launch's log stays as the first old file, for the cause of
  // a failure before a relaunch; the children's output reaches the file
  // through the log's pipe, so that it rotates with the rest.
  std::string logPath = joinPath({dataDir, LAUNCH_LOG_NAME});
  auto log = rotatingLog::open(logPath, hubLogLimits(), LAUNCH_LOG_MODE);
  const int previousChildOutput = childOutput();
  int childPipe = -1;
  if (log) {
    setLogFile(std::move(*log));
    if (auto pipe = openLogPipe()) childPipe = *pipe;
    if (childPipe >= 0) setChildOutput(childPipe);
  }
  Status ran = parts.run ? parts.run() : makeError("the run loop is not part of this build");
  if (log) {
    setChildOutput(previousChildOutput);
    setLogFile(nullptr);
    if (childPipe >= 0) ::close(childPipe);
  }
  return ran;
}

void migrateLegacyData(const std::string& legacyDir, const std::string& dataDir) {
  if (dirExists(dataDir) || !dirExists(legacyDir)) return;
  // Only the parent is made, as the rename itself brings dataDir into being. A rename cannot cross
  // file systems; in that case the legacy directory stays where it is.
  if (!makeDirs(dirName(dataDir), DATA_PARENT_MODE)) return;
  ::rename(legacyDir.c_str(), dataDir.c_str());
}

void stopPreviousHub(const std::string& versionDir, const std::string& dataDir,
                     const launchParts& parts) {
  // Only a hub of this user's is asked to stop and waited for: another
  // user's program on the port is no hub of ours and is told nothing (the
  // start then fails on the port, naming who holds it).
  const bool ownHub = listenersAreOwnUsers(parts.hubPort);
  if (ownHub) {
    const std::vector<pid_t> previousHub =
        listenerPids(parts.hubPort).value_or(std::vector<pid_t>{});
    if (askHub(hubURL(parts.hubPort, "/desk/stop"), true, STOP_REQUEST_TIMEOUT)) {
      waitPortClosed(LOOPBACK, parts.hubPort, STOPPED_HUB_PORT_WAIT);
    }
    // The previous hub closes its port first and stops its cluster last: a
    // new hub started in between would have its own cluster stopped under it.
    waitProcessesEnded(previousHub, PREVIOUS_HUB_EXIT_WAIT);
  }
  std::string pgCtl = joinPath({versionDir, "pgsql", "bin", "pg_ctl"});
  // pg_ctl would signal whatever process a stale lock names.
  if (pathExists(postmasterPid(dataDir)) && !lockNamesAnotherProcess(joinPath({dataDir, "pg"})) &&
      pathExists(pgCtl)) {
    Status ignored =
        runCommand(Command{.program = pgCtl,
                           .args = {"-D", joinPath({dataDir, "pg"}), "stop", "-m", "fast"},
                           .dir = dirName(pgCtl)});
    (void)ignored;
  }
  if (ownHub) waitPortClosed(LOOPBACK, parts.hubPort, STOPPED_CLUSTER_PORT_WAIT);
}

void cleanupOldVersions(const std::string& productDir, const std::string& versionDir) {
  DIR* dir = ::opendir(productDir.c_str());
  if (dir == nullptr) return;
  const std::string current = baseName(versionDir);
  // Names are gathered first and removed after closedir, so that the listing does not change while
  // it is being read.
  std::vector<std::string> doomed;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == current || name == DATA_DIR_NAME) continue;
    // With "v-new" as the current version, "v-old" and "app" pass this line, while the lock file
    // and anything else unknown is skipped.
    if (name != LEGACY_DIR_NAME && name.rfind(VERSION_DIR_PREFIX, 0) != 0) continue;
    struct stat st {};
    std::string path = joinPath({productDir, name});
    // lstat again, so a symbolic link with a matching name is neither followed nor removed.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) doomed.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : doomed) {
    std::error_code ignored;
    // The error_code form reports file system errors without throwing; an exception leaving
    // afterStart's thread would end the whole process. Leftovers are tried again at the next
    // launch that gets this far.
    std::filesystem::remove_all(path, ignored);
  }
}

bool dirExists(const std::string& path) {
  return isDir(path);
}

bool alreadyOpen(int hubPort) {
  return tcpConnects(LOOPBACK, hubPort, ALREADY_OPEN_TIMEOUT);
}

bool sameHealthyHubRunning(int hubPort) {
  if (!alreadyOpen(hubPort)) return false;
  // Another user's program on the hub port is no hub of this user's, whatever
  // it answers: its desk would take the clinic's sign-ins.
  if (!listenersAreOwnUsers(hubPort)) {
    logLine("launch: the hub port " + std::to_string(hubPort) +
            " is held by a program of another user");
    return false;
  }
  auto body = askHub(hubURL(hubPort, "/desk/status"), false, STATUS_REQUEST_TIMEOUT);
  if (!body) return false;
  nlohmann::json status = nlohmann::json::parse(*body, nullptr, false);
  if (!status.is_object()) return false;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto member = status.find(name);
    if (member == status.end()) return "";
    if (!member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  auto phase = text("phase");
  auto version = text("version");
  return phase && version && *version == hubVersion && *phase != phaseText(deskPhase::error);
}

}  // namespace zorvin
