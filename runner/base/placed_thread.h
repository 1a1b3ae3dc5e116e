// Threads that each start on a processor of their own.
//
// Some schedulers put a new thread on the processor of the thread that made it
// and move it only at their next balancing, tens of milliseconds later: until
// then two busy threads share one processor while another idles. A
// placedThread first runs on the processor its maker picked, then allows
// itself every processor its maker may use, so the scheduler moves it as
// usual from then on; nothing stays pinned.
#pragma once

#include <pthread.h>

#include <functional>
#include <vector>

namespace zorvin {

// The processors the caller may use, in turn from the one after its own, its
// own last: where to start threads, one each, so that they begin apart from
// the caller and from each other. Empty where the system does not tell.
std::vector<int> processorsInTurn();

// A thread running `work` that starts on `processor` (anywhere when the
// system refuses it, or when `processor` is negative), then may run on any
// processor the caller may. Joined when destroyed.
class placedThread {
 public:
  placedThread(int processor, std::function<void()> work);
  ~placedThread();
  placedThread(const placedThread&) = delete;
  placedThread& operator=(const placedThread&) = delete;

 private:
  static void* run(void* self);

  std::function<void()> work_;
  std::vector<int> allowed_;  // the maker's processors, taken back once started
  pthread_t handle_{};
};

}  // namespace zorvin
