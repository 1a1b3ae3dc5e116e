#include "launcher/launch_failure.h"
#include "core/settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/markup.h"
#include "core/failure_cause.h"
#include "base/paths.h"
#include "build_settings.h"
#include "opsreport/send.h"

namespace zorvin {
namespace {

constexpr int FAILURE_PAGE_SUFFIX_LENGTH = 5;  // ".html"

// Writes the failure page to a new temporary file and opens it; nothing when
// the file cannot be created.
bool showFailurePage(const launchParts& parts, const std::string& advice) {
  std::string path = joinPath({textSetting("TMPDIR"), FAILURE_PAGE_PATTERN});
  int fd = ::mkstemps(path.data(), FAILURE_PAGE_SUFFIX_LENGTH);
  if (fd < 0) return false;
  (void)writeAll(fd, failurePageHTML(advice));
  ::close(fd);
  if (path.front() != '/') {
    auto absolute = resolveSymlinks(path);
    if (absolute) path = *absolute;
  }
  if (parts.openStatusWindow) parts.openStatusWindow("file://" + path);
  return true;
}

}  // namespace

void reportLaunchError(const std::string& text, const std::shared_ptr<preparePage>& page,
                       const launchParts& parts) {
  (void)writeAll(STDERR_FILENO, text + "\n");
  auto dataDir = clinicDataDir();
  std::string pendingPath = dataDir ? joinPath({*dataDir, opsreport::PENDING_OPS_FILE}) : "";
  // A first launch can fail before the data directory exists; without it an
  // undelivered event would be lost.
  if (dataDir) (void)makeDirs(*dataDir, DATA_DIR_MODE);
  if (parts.send) {
    parts.send({.baseURL = "",
                .appVersion = hubVersion,
                .event = LAUNCH_FAILED_EVENT,
                .message = text,
                .detail = text,
                .pendingPath = pendingPath});
  }
  std::string advice = launchAdvice(text);
  if (page) {
    page->fail(advice.empty() ? PAGE_FAILURE_TEXT : std::string(PAGE_FAILURE_TEXT) + "\n" + advice);
  } else if (!showFailurePage(parts, advice)) {
    return;
  }
  std::this_thread::sleep_for(LAUNCH_FAILURE_PAUSE);
}

std::string launchAdvice(const std::string& errorText) {
  layout where;
  if (auto dataDir = clinicDataDir()) where.data = *dataDir;
  return diagnoseFailure(failureFactsOf(errorText, where, readPorts(), false)).advice.text;
}

std::string failurePageHTML(const std::string& advice) {
  std::string adviceLine =
      advice.empty() ? "" : "\n  <p class=\"advice\">" + escapeMarkup(advice, false) + "</p>";
  return R"(<!doctype html>
<html lang="ar" dir="rtl">
<head>
<meta charset="utf-8">
<title>Zorvin</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #f7f4ef; color: #0b1f24; font-family: "Segoe UI", Tahoma, sans-serif; }
  .card { background: #fff; border-radius: 24px; padding: 32px; max-width: 420px; text-align: center;
          box-shadow: 0 18px 40px rgba(11, 31, 36, 0.08); }
  .brand { color: #0f766e; font-weight: 800; }
  h1 { font-size: 26px; margin: 12px 0; }
  p { color: #4b5d62; line-height: 1.7; margin: 0; }
  .advice { color: #0b1f24; font-weight: 700; margin-top: 12px; }
</style>
</head>
<body>
<div class="card">
  <div class="brand">Zorvin</div>
  <h1>تعذّر التشغيل</h1>
  <p>أغلق النافذة وحاول مرة أخرى. إذا بقي الأمر، أعد تنزيل Zorvin.</p>)" +
         adviceLine + R"(
</div>
</body>
</html>
)";
}

}  // namespace zorvin
