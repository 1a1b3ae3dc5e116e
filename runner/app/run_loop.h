// The run loop: resolve the installation, open the front door, run the start
// sequence and stay until told to stop, with the parts it is given
// (app/hub_parts.h gives the hub's own).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/failure_cause.h"
#include "core/layout.h"
#include "core/settings.h"
#include "core/supervision.h"

namespace zorvin {

class desk;

// The layout of the running hub, stored once when its start sequence first
// succeeded; none before that. The update installer stops the services with it.
std::optional<layout> activeLayout();

// Asks the run loop of a running hub to bring its services up again with the
// start sequence, as a retry does, after a failed update exchange stopped
// them; once they are up the desk's installation ends with the detail
// (finishUpdate: phase "running", the offer kept). Does not wait; a request
// made while one is pending is dropped.
void restartServices(const std::string& updateDetail);

// Shows a step of the start sequence on the desk with its detail, for a stage
// that tells more than its own step while it runs.
using stepSink = std::function<void(const std::string& step, const std::string& detail)>;

// One stage of the start sequence.
struct startStage {
  std::string step;         // the desk step it shows; empty: the step stays
  std::string progress;     // the desk detail shown with the step
  std::string failureText;  // the desk detail when the stage fails
  std::function<Status()> operation;
  // Set for a stage that starts a service the hub keeps up once it runs.
  std::optional<serviceWatch> service;
  // Needs only what the stages before its run of independent neighbours did:
  // such a run is started at once, each stage on a thread of its own, and
  // awaited in order, each stage showing its step while it is awaited.
  bool independent = false;
  // Gives the desk detail of a failure instead of failureText when set and
  // not empty, for a stage whose failures need different advice.
  std::function<std::string()> failureTextNow;
};

// What the run loop starts around the start sequence. run() uses the hub's
// own parts; tests inject theirs. Tasks get the desk as a shared pointer
// because they may outlive run() until the process ends.
struct runParts {
  // Listens on the hub port and serves the front door in the background;
  // gives the function that closes the server and every open connection.
  std::function<Result<std::function<void()>>(const hubPorts&, std::shared_ptr<desk>)>
      openFrontDoor;
  std::function<void(int hubPort)> redirectClinicPort;  // a task of its own
  std::function<void(int hubPort)> openDesk;            // does not wait
  std::function<std::vector<startStage>(const layout&, const hubPorts&, const stepSink&)>
      startSequence;
  // Reports a failed start; true when the vendor accepted the report.
  std::function<bool(const std::string& failureText, const Error&, const layout&)> reportFailure;
  // What the hub can tell of a failure's cause, given the failed step and
  // the error; may be empty.
  std::function<failureCause(const std::string& step, const Error&, const layout&,
                             const hubPorts&)>
      diagnose;
  // Sends an ops event of the supervision (restart, give-up); may be empty.
  std::function<void(const std::string& event, const std::string& message,
                     const std::string& detail, const layout&)>
      reportServiceEvent;
  supervisionTimings supervision;
  std::function<void(int hubPort)> advertise;                       // a task of its own
  std::function<void(std::shared_ptr<desk>, layout)> watchUpdates;  // a task of its own
  std::function<void(layout)> keepBackups;  // a task of its own; empty: none
  std::function<std::string(int hubPort)> lanURL;
  // Stops every service of the layout: the tracked children and the cluster.
  std::function<void(const layout&)> stopServices;
  // Starts the watch over the disk, which lasts as long as what it gives;
  // may be empty.
  std::function<std::shared_ptr<void>(std::shared_ptr<desk>, const layout&)> watchDisk;
};

// run() with the given parts.
Status runWith(const runParts& parts);

}  // namespace zorvin
