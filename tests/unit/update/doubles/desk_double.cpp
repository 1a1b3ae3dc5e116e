// The desk's record for the updater's tests while the front door's own desk is
// not part of this build: the same operations on the same fields, with an
// empty "address" in the status document.
#include "base/json_writer.h"
#include "build_settings.h"
#include "frontdoor/desk.h"

namespace zorvin {

namespace {
constexpr const char* DOWNLOADING_DETAIL =
    "جاري تنزيل التحديث. بيانات العيادة تبقى، وسيُعاد تشغيل Zorvin بعد لحظات.";
}  // namespace

desk::desk(std::string phase, std::string step, std::string detail)
    : phase_(std::move(phase)), step_(std::move(step)), detail_(std::move(detail)) {}

void desk::set(const std::string& phase, const std::string& detail) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  // An empty detail keeps the sentence already shown, except with "running", where it clears it.
  if (!detail.empty() || phase == "running") detail_ = detail;
  if (phase == "running") step_ = "ready";
}

// Unlike set, this takes the detail even when it is empty, and it puts any phase back to
// "starting".
void desk::setStep(const std::string& step, const std::string& detail) {
  std::lock_guard lock(mu_);
  phase_ = "starting";
  step_ = step;
  detail_ = detail;
}

void desk::offer(const std::string& version, const std::string& fileURL,
                 const std::string& signature) {
  std::lock_guard lock(mu_);
  remote_ = version;
  fileURL_ = fileURL;
  signature_ = signature;
  // An offer that arrives during an installation replaces the version, URL and signature but
  // leaves "working" in place, so markUpdating goes on refusing until finishUpdate.
  if (update_ != "working") update_ = "available";
}

// The test and the claim happen under one lock, so of two callers at the same time only one gets
// true. Without a file URL there is nothing to claim.
bool desk::markUpdating() {
  std::lock_guard lock(mu_);
  if (update_ == "working" || fileURL_.empty()) return false;
  update_ = "working";
  detail_ = DOWNLOADING_DETAIL;
  return true;
}

void desk::finishUpdate(const std::string& detail) {
  std::lock_guard lock(mu_);
  // The offer itself is kept, so after a failed attempt the state returns to "available" and
  // markUpdating can succeed again.
  update_ = fileURL_.empty() ? "" : "available";
  if (!detail.empty()) detail_ = detail;
  phase_ = "running";
}

std::string desk::pendingURL() const {
  std::lock_guard lock(mu_);
  return fileURL_;
}

std::string desk::pendingSignature() const {
  std::lock_guard lock(mu_);
  return signature_;
}

std::string desk::status() const {
  std::lock_guard lock(mu_);
  nlohmann::json document = {{"address", ""},        {"detail", detail_}, {"phase", phase_},
                             {"remote", remote_},    {"step", step_},     {"update", update_},
                             {"version", hubVersion}};
  return writeJSON(document) + "\n";
}

}  // namespace zorvin
