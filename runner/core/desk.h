// The desk: the hub's single status record, published as the status document
// at "/desk/status". Every operation holds the one lock for its whole body.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zorvin {

// The detail that markUpdating writes while an update is being installed.
inline constexpr const char* UPDATING_DETAIL =
    "جاري تنزيل التحديث. بيانات العيادة تبقى، وسيُعاد تشغيل Zorvin بعد لحظات.";

// What the person at the computer can do about what the detail says, and the
// short reference by which the vendor's support knows the case (the ops event
// carries it too). Both empty when nothing more is known.
struct deskAdvice {
  std::string text;       // one Arabic sentence
  std::string reference;  // "DISK-FULL"
};

class desk {
 public:
  // The address gives the status document's "address" member at each request
  // (the hub's wiring: the network address of the hub port read now); none
  // gives an empty one.
  desk(std::string phase, std::string step, std::string detail,
       std::function<std::string()> address = {});

  // Sets the phase; the detail only when it is not empty or the phase is
  // "running", which also moves the step to "ready" and ends a trouble. The
  // advice goes with the detail: written whenever the detail is.
  void set(const std::string& phase, const std::string& detail, const deskAdvice& advice = {});
  // Phase "starting" with the given step and detail (an empty one clears it);
  // no advice, trouble or report.
  void setStep(const std::string& step, const std::string& detail);
  // Phase "error": a failure at the step (an empty one keeps the step), with
  // its detail (an empty one keeps the detail) and advice. Counts the failure,
  // so that a page can tell a new one from the last, and says whether the
  // vendor received its report ("sent", "pending"; unknown: none said).
  void fail(const std::string& step, const std::string& detail, const deskAdvice& advice,
            std::optional<bool> reportSent);
  // A running hub with a service down: the step key of that service and the
  // detail to show while it is; an empty step is the end of the trouble.
  void showTrouble(const std::string& step, const std::string& detail);
  // Offers an update: its version text, archive URL and the archive's
  // signature (standard base64 of the Ed25519 signature; never published).
  // An installation under way stays "working".
  void offer(const std::string& version, const std::string& fileURL, const std::string& signature);
  // The test-and-set of an installation: no when one runs or nothing is
  // offered; otherwise "working" with UPDATING_DETAIL.
  bool markUpdating();
  // Ends an installation that did not replace the program: the offer stays,
  // the phase becomes "running", a non-empty detail replaces the old one.
  void finishUpdate(const std::string& detail);
  std::string pendingVersion() const;
  std::string pendingURL() const;
  std::string pendingSignature() const;

  // The status document: compact JSON of its members in byte order and a
  // line feed, the address computed now.
  std::string status() const;

 private:
  const std::function<std::string()> address_;
  mutable std::mutex mu_;
  std::string phase_;
  std::string step_;
  std::string detail_;
  deskAdvice advice_;
  std::string trouble_;
  std::string report_;
  unsigned long failures_ = 0;
  std::string update_;
  std::string remote_;
  std::string fileURL_;
  std::string signature_;
};

}  // namespace zorvin
