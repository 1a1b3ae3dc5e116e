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

void desk::set(const std::string& phase, const std::string& detail) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  bool running = phase == "running";
  if (!detail.empty() || running) detail_ = detail;
  if (running) step_ = "ready";
}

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

void desk::setNote(const std::string& note) {
  std::lock_guard lock(mu_);
  note_ = note;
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
    bool noted = detail_.empty() && phase_ == "running";
    document = {{"address", address},   {"detail", noted ? note_ : detail_},
                {"phase", phase_},      {"remote", remote_},
                {"step", step_},        {"update", update_},
                {"version", hubVersion}};
  }
  return writeJSON(document, {.escapeLineSeparators = true}) + "\n";
}

}  // namespace zorvin
