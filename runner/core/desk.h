// The desk: the hub's single status record, published as the status document
// at "/desk/status". Every operation holds the one lock for its whole body.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zorvin {

// The hub's phases; phaseText gives each one's text in the status document.
enum class deskPhase { starting, running, error };
const char* phaseText(deskPhase phase);

// Whether an update is offered or being installed; updateText gives the
// status document's text ("", "available", "working").
enum class updateState { none, available, working };
const char* updateText(updateState state);

// The step keys the hub sets itself: the first stage's, and the one of a hub
// that runs. The start stages give the others.
inline constexpr const char* FIRST_STEP = "device";
inline constexpr const char* READY_STEP = "ready";
// The step of a database upgrade, shown only while one runs.
inline constexpr const char* UPGRADE_STEP = "upgrade";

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
  desk(deskPhase phase, std::string step, std::string detail,
       std::function<std::string()> address = {});

  // Sets the phase; the detail only when it is not empty or the phase is
  // "running", which also moves the step to "ready" and ends a trouble. The
  // advice goes with the detail: written whenever the detail is.
  void set(deskPhase phase, const std::string& detail, const deskAdvice& advice = {});
  // "running" with the supervision's detail and the step key of the service
  // that is down (both empty when every service is up), except that an
  // installation under way keeps its own detail; the trouble shows all the same.
  void setRunningDetail(const std::string& detail, const std::string& troubleStep = "");
  // Phase "starting" with the given step and detail (an empty one clears it);
  // no advice, trouble or report.
  void setStep(const std::string& step, const std::string& detail);
  // Phase "error": a failure at the step (an empty one keeps the step), with
  // its detail (an empty one keeps the detail) and advice. Counts the failure,
  // so that a page can tell a new one from the last, and says whether the
  // vendor received its report ("sent", "pending"; unknown: none said).
  void fail(const std::string& step, const std::string& detail, const deskAdvice& advice,
            std::optional<bool> reportSent);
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
  // Ends an installation after which the services did not come back: the
  // offer stays; phase, step and detail are the run loop's.
  void endUpdate();
  // A standing note (the disk running low), shown as the detail while the
  // hub runs and nothing else is to be told; empty removes it.
  void setNote(const std::string& note);
  deskPhase phase() const;
  std::string pendingVersion() const;
  std::string pendingURL() const;
  std::string pendingSignature() const;

  // The status document: compact JSON of its members in byte order and a
  // line feed, the address computed now.
  std::string status() const;

 private:
  const std::function<std::string()> address_;
  mutable std::mutex mu_;
  void endUpdateLocked();

  deskPhase phase_;
  std::string step_;
  std::string detail_;
  deskAdvice advice_;
  std::string trouble_;
  std::string report_;
  unsigned long failures_ = 0;
  updateState update_ = updateState::none;
  std::string remote_;
  std::string fileURL_;
  std::string signature_;
  std::string note_;
};

}  // namespace zorvin
