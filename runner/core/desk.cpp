#include "core/desk.h"

#include <build_settings.h>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace zorvin {
const char* phaseText(deskPhase phase) {
  switch (phase) {
    case deskPhase::starting:
      return "starting";
    case deskPhase::running:
      return "running";
    case deskPhase::error:
      return "error";
  }
  return "starting";
}

const char* updateText(updateState state) {
  switch (state) {
    case updateState::none:
      return "";
    case updateState::available:
      return "available";
    case updateState::working:
      return "working";
  }
  return "";
}

desk::desk(deskPhase phase, std::string step, std::string detail,
           std::function<std::string()> address)
    : address_(std::move(address)),
      phase_(phase),
      step_(std::move(step)),
      detail_(std::move(detail)) {}

void desk::set(deskPhase phase, const std::string& detail, const deskAdvice& advice) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  bool running = phase == deskPhase::running;
  if (!detail.empty() || running) {
    detail_ = detail;
    advice_ = advice;
  }
  if (running) {
    step_ = READY_STEP;
    trouble_.clear();
  }
}

void desk::setRunningDetail(const std::string& detail, const std::string& troubleStep) {
  std::lock_guard lock(mu_);
  phase_ = deskPhase::running;
  step_ = READY_STEP;
  trouble_ = troubleStep;
  if (update_ != updateState::working) {
    detail_ = detail;
    advice_ = {};
  }
}

void desk::setStep(const std::string& step, const std::string& detail) {
  std::lock_guard lock(mu_);
  phase_ = deskPhase::starting;
  step_ = step;
  detail_ = detail;
  advice_ = {};
  trouble_.clear();
  report_.clear();
}

void desk::fail(const std::string& step, const std::string& detail, const deskAdvice& advice,
                std::optional<bool> reportSent) {
  std::lock_guard lock(mu_);
  phase_ = deskPhase::error;
  if (!step.empty()) step_ = step;
  if (!detail.empty()) detail_ = detail;
  advice_ = advice;
  trouble_.clear();
  report_ = !reportSent ? "" : *reportSent ? "sent" : "pending";
  ++failures_;
}

void desk::offer(const std::string& version, const std::string& fileURL,
                 const std::string& signature) {
  std::lock_guard lock(mu_);
  remote_ = version;
  fileURL_ = fileURL;
  signature_ = signature;
  if (update_ != updateState::working) update_ = updateState::available;
}

bool desk::markUpdating() {
  std::lock_guard lock(mu_);
  if (update_ == updateState::working || fileURL_.empty()) return false;
  update_ = updateState::working;
  detail_ = UPDATING_DETAIL;
  return true;
}

void desk::finishUpdate(const std::string& detail) {
  std::lock_guard lock(mu_);
  endUpdateLocked();
  if (!detail.empty()) detail_ = detail;
  phase_ = deskPhase::running;
}

void desk::endUpdate() {
  std::lock_guard lock(mu_);
  endUpdateLocked();
}

void desk::endUpdateLocked() {
  update_ = fileURL_.empty() ? updateState::none : updateState::available;
}

void desk::setNote(const std::string& note) {
  std::lock_guard lock(mu_);
  note_ = note;
}

deskPhase desk::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

std::string desk::pendingVersion() const {
  std::lock_guard lock(mu_);
  return remote_;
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
  nlohmann::json document;
  std::string address = address_ ? address_() : "";
  {
    std::lock_guard lock(mu_);
    bool noted = detail_.empty() && phase_ == deskPhase::running;
    document = {{"address", address},
                {"advice", advice_.text},
                {"detail", noted ? note_ : detail_},
                {"failures", failures_},
                {"phase", phaseText(phase_)},
                {"reference", advice_.reference},
                {"remote", remote_},
                {"report", report_},
                {"step", step_},
                {"trouble", trouble_},
                {"update", updateText(update_)},
                {"version", hubVersion}};
  }
  return writeJSON(document, {.escapeLineSeparators = true}) + "\n";
}

}  // namespace zorvin
