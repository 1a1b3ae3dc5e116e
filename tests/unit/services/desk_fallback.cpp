// Until the front door's desk is part of the build, the run loop's object
// (which holds readPorts, used by the API service) cannot link without these.
// Only the services' tests and the stage harness link this file, and only
// while runner/frontdoor/desk.cpp does not exist; nothing here is tested.
#include "frontdoor/desk.h"

namespace zorvin {

desk::desk(std::string phase, std::string step, std::string detail)
    : phase_(std::move(phase)), step_(std::move(step)), detail_(std::move(detail)) {}
void desk::set(const std::string& phase, const std::string& detail) {
  phase_ = phase;
  detail_ = detail;
}
void desk::setStep(const std::string& step, const std::string& detail) {
  step_ = step;
  detail_ = detail;
}

}  // namespace zorvin
