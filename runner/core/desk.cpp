#include "core/desk.h"

#include <build_settings.h>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace zorvin {

desk::desk(std::string phase, std::string step, std::string detail,
           std::function<std::string()> address)
    : address_(std::move(address)),
      phase_(std::move(phase)),
      step_(std::move(step)),
      detail_(std::move(detail)) {}

void desk::set(const std::string& phase, const std::string& detail, const deskAdvice& advice) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  bool running = phase == "running";
  if (!detail.empty() || running) {
    detail_ = detail;
    advice_ = advice;
  }
  if (running) {
    step_ = "ready";
    trouble_.clear();
  }
}

void desk::setStep(const std::string& step, const std::string& detail) {
  std::lock_guard lock(mu_);
  phase_ = "starting";
  step_ = step;
  detail_ = detail;
  advice_ = {};
  trouble_.clear();
  report_.clear();
}

void desk::fail(const std::string& step, const std::string& detail, const deskAdvice& advice,
                std::optional<bool> reportSent) {
  std::lock_guard lock(mu_);
  phase_ = "error";
  if (!step.empty()) step_ = step;
  if (!detail.empty()) detail_ = detail;
  advice_ = advice;
  trouble_.clear();
  report_ = !reportSent ? "" : *reportSent ? "sent" : "pending";
  ++failures_;
}

void desk::showTrouble(const std::string& step, const std::string& detail) {
  std::lock_guard lock(mu_);
  phase_ = "running";
  step_ = "ready";
  trouble_ = step;
  detail_ = detail;
  advice_ = {};
}

void desk::offer(const std::string& version, const std::string& fileURL,
                 const std::string& signature) {
  std::lock_guard lock(mu_);
  remote_ = version;
  fileURL_ = fileURL;
  signature_ = signature;
  if (update_ != "working") update_ = "available";
}

bool desk::markUpdating() {
  std::lock_guard lock(mu_);
  if (update_ == "working" || fileURL_.empty()) return false;
  update_ = "working";
  detail_ = UPDATING_DETAIL;
  return true;
}

void desk::finishUpdate(const std::string& detail) {
  std::lock_guard lock(mu_);
  update_ = fileURL_.empty() ? "" : "available";
  if (!detail.empty()) detail_ = detail;
  phase_ = "running";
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
    document = {{"address", address},
                {"advice", advice_.text},
                {"detail", detail_},
                {"failures", failures_},
                {"phase", phase_},
                {"reference", advice_.reference},
                {"remote", remote_},
                {"report", report_},
                {"step", step_},
                {"trouble", trouble_},
                {"update", update_},
                {"version", hubVersion}};
  }
  return writeJSON(document, {.escapeLineSeparators = true}) + "\n";
}

}  // namespace zorvin
