/*
 * Defines the shared request queues and the child output descriptor, atomic so that threads can
 * read it during a switch.
 */
#include "core/process_state.h"

#include <unistd.h>

#include <atomic>

namespace zorvin {
namespace {

std::atomic<int> childOutputFd{STDOUT_FILENO};

}  // namespace

RequestQueue stopRequests;
RequestQueue retryRequests;
RequestQueue updateSlot;

int childOutput() { return childOutputFd.load(); }
void setChildOutput(int fd) { childOutputFd.store(fd); }

}  // namespace zorvin
