// Threads that start beside their maker rather than behind it.
//
// Some schedulers put a new thread on the processor of the thread that made it
// and move it only at their next balancing, tens of milliseconds later: until
// then a maker that keeps working and its new thread share one processor
// while another idles. A placedThread first runs on one of the maker's
// processors other than the one the maker runs on, the scheduler choosing
// which, then allows itself all of the maker's processors, so the scheduler
// moves it as usual from then on; nothing stays pinned.
#pragma once

#include <pthread.h>

#include <functional>
#include <vector>

namespace zorvin {

// A thread running `work`, started as above (where the maker may use only
// one processor, or the system does not tell, wherever the scheduler puts
// it). Joined when destroyed.
class placedThread {
 public:
  explicit placedThread(std::function<void()> work);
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
