// Where a thread runs, and a helper thread's first step away from its maker.
//
// Some schedulers put a new thread on the processor of the thread that made it
// and move it only at their next balancing, tens of milliseconds later: until
// then a maker that keeps working and its new thread share one processor
// while another idles. A helper that calls leaveMakersProcessor first moves
// off at once, and nothing stays pinned afterwards.
#pragma once

#include <vector>

namespace zorvin {

// The calling thread's processor (-1 where the system does not tell) and the
// processors it may use, lowest first (none where the system does not tell:
// macOS has no affinity masks).
struct processorPlace {
  int processor = -1;
  std::vector<int> allowed;
};
processorPlace currentPlace();

// For a thread made by a maker that was at `maker` and keeps working: when the
// thread runs on the maker's processor, moves it to another of the maker's
// (the scheduler choosing which), then allows it all of the maker's again. A
// thread running elsewhere is left as it is.
void leaveMakersProcessor(const processorPlace& maker);

}  // namespace zorvin
