#include "app/failure_report.h"
#include "core/settings.h"

#include "base/paths.h"
#include "build_settings.h"
#include "opsreport/send.h"
#include "opsreport/tail_file.h"

namespace zorvin {
namespace {

constexpr const char* STARTUP_FAILED_EVENT = "startup_failed";
// The logs that explain a failed start, in the order they are attached.
constexpr const char* ATTACHED_LOGS[] = {"postgres.log", "launch.log"};

}  // namespace

bool reportFailure(const std::string& failureText, const std::optional<Error>& error,
                   const layout& hubLayout) {
  return reportEvent(STARTUP_FAILED_EVENT, failureText, error ? error->text : failureText, hubLayout);
}

bool reportEvent(const std::string& event, const std::string& message, const std::string& text,
                 const layout& hubLayout) {
  std::string detail = text;
  for (const char* log : ATTACHED_LOGS) {
    // The separator stands even when the log is missing, so the reader sees
    // that it was looked for.
    detail += "\n\n--- " + std::string(log) + " ---\n";
    detail += opsreport::TailLog(joinPath({hubLayout.data, log}), FAILURE_LOG_TAIL_LINES);
  }
  return opsreport::Send({
      .baseURL = textSetting("ZORVIN_CLOUD_API_URL"),
      .appVersion = hubVersion,
      .event = event,
      .message = message,
      .detail = detail,
      .pendingPath = joinPath({hubLayout.data, opsreport::PENDING_OPS_FILE}),
  });
}

}  // namespace zorvin
