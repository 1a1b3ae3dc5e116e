// Whether the listener on a service's port is the hub's own: a program of
// another user that took the port first must not receive the clinic's
// requests. The check's outcome is kept per port until the service's
// process ends or the services are stopped, and the front door forwards to
// a port only while it holds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "base/result.h"

namespace zorvin {

// Success when every listener on the port is the process or one of its
// descendants. Error: "port %d is held by another program: <who>", <who>
// being "<program> (pid <pid>, user <user>)" or "a program of user <user>";
// "port %d: no listener found".
Status checkListener(int port, pid_t owner);

// Error "port %d is held by another program: <who>" when anything listens
// on the port; success when nothing does.
Status checkPortFree(int port);

// Records that the port's listener was checked and belongs to the process.
void markListenerChecked(int port, pid_t owner);
// Forgets the checks of the ports whose listener was this process.
void forgetListenerChecksOf(pid_t owner);
// Forgets every check (the services are being stopped).
void forgetListenerChecks();

// The port's flag: true while its listener is checked. The reference stays
// valid for the life of the process.
const std::atomic<bool>& listenerCheckedFlag(int port);

// The Arabic desk text for a start that failed on a port another program
// holds, naming it; empty when the error is of another kind.
std::string heldPortDeskText(const Error& error);

}  // namespace zorvin
