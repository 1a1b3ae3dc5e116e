#include "base/placed_thread.h"

#ifndef __APPLE__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zorvin {
namespace {

#ifndef __APPLE__
cpu_set_t maskOf(const std::vector<int>& processors) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int processor : processors) CPU_SET(processor, &mask);
  return mask;
}
#endif

// The calling thread's processors, lowest first: the process's, for a thread
// that never changed its own. Empty where unknown (macOS has no affinity
// masks).
std::vector<int> callerProcessors() {
  std::vector<int> processors;
#ifndef __APPLE__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return processors;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &mask)) processors.push_back(processor);
  }
#endif
  return processors;
}

}  // namespace

placedThread::placedThread(std::function<void()> work)
    : work_(std::move(work)), allowed_(callerProcessors()) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
#ifndef __APPLE__
  std::vector<int> others = allowed_;
  std::erase(others, ::sched_getcpu());
  if (!others.empty() && others.size() < allowed_.size()) {
    const cpu_set_t start = maskOf(others);
    pthread_attr_setaffinity_np(&attributes, sizeof start, &start);
  }
#endif
  int error = ::pthread_create(&handle_, &attributes, &placedThread::run, this);
  // Processors the process may no longer use (its cpuset changed meanwhile).
  if (error == EINVAL) error = ::pthread_create(&handle_, nullptr, &placedThread::run, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
}

placedThread::~placedThread() {
  ::pthread_join(handle_, nullptr);
}

void* placedThread::run(void* self) {
  auto& thread = *static_cast<placedThread*>(self);
#ifndef __APPLE__
  if (!thread.allowed_.empty()) {
    const cpu_set_t allowed = maskOf(thread.allowed_);
    ::sched_setaffinity(0, sizeof allowed, &allowed);
  }
#endif
  thread.work_();
  return nullptr;
}

}  // namespace zorvin
