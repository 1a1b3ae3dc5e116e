/*
 * Turns a list of role names into one log line each and a single ops event that names them
 * together. The names are taken as given, so the caller must have left postgres out.
 */
#include "app/superuser_report.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/quote.h"
#include "core/settings.h"
#include "opsreport/send.h"

namespace zorvin {
namespace {

constexpr const char* UNEXPECTED_SUPERUSER_EVENT = "unexpected_superuser";

}  // namespace

void reportOtherSuperusers(const std::vector<std::string>& names, const layout& hubLayout) {
  if (names.empty()) return;
  std::string list;
  for (const auto& name : names) {
    logLine("superuser role " + quotedText(name) + " other than postgres can log in");
    // The separator goes before each name but the first: three names get two commas.
    list += (list.empty() ? "" : ", ") + quotedText(name);
  }
  opsreport::Send({
      .baseURL = textSetting("ZORVIN_CLOUD_API_URL"),
      .event = UNEXPECTED_SUPERUSER_EVENT,
      .message = "superuser roles other than postgres can log in: " + list,
      .pendingPath = joinPath({hubLayout.data, opsreport::PENDING_OPS_FILE}),
  });
}

}  // namespace zorvin
