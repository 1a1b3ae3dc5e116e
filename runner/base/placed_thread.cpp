#include "base/placed_thread.h"

#include <sched.h>

#include <cerrno>
#include <system_error>

namespace zorvin {
namespace {

// The calling thread's mask: the process's, for a thread that never changed
// its own.
bool callerAffinity(cpu_set_t& set) {
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

std::vector<int> processorsInTurn() {
  cpu_set_t allowed;
  const int own = ::sched_getcpu();
  if (!callerAffinity(allowed) || own < 0 || own >= CPU_SETSIZE) return {};
  std::vector<int> inTurn;
  for (int step = 1; step <= CPU_SETSIZE; ++step) {
    const int processor = (own + step) % CPU_SETSIZE;
    if (CPU_ISSET(processor, &allowed)) inTurn.push_back(processor);
  }
  return inTurn;
}

placedThread::placedThread(int processor, std::function<void()> work) : work_(std::move(work)) {
  allowedKnown_ = callerAffinity(allowed_);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (allowedKnown_ && processor >= 0 && processor < CPU_SETSIZE) {
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(processor, &first);
    pthread_attr_setaffinity_np(&attributes, sizeof first, &first);
  }
  int error = ::pthread_create(&handle_, &attributes, &placedThread::run, this);
  // A processor the process may not use (a cpuset changed meanwhile).
  if (error == EINVAL) error = ::pthread_create(&handle_, nullptr, &placedThread::run, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
}

placedThread::~placedThread() {
  ::pthread_join(handle_, nullptr);
}

void* placedThread::run(void* self) {
  auto& thread = *static_cast<placedThread*>(self);
  if (thread.allowedKnown_) ::sched_setaffinity(0, sizeof thread.allowed_, &thread.allowed_);
  thread.work_();
  return nullptr;
}

}  // namespace zorvin
