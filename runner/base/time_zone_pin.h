// Local-time conversions in a row without the C library's file check.
//
// With TZ unset, glibc's mktime (and localtime, tzset) looks at the
// computer's time-zone file, /etc/localtime, again at every call, to notice a
// change: one stat per conversion. libzip converts every entry's MS-DOS time
// while it reads a central directory, thousands of stats for a large archive.
// A TZ naming that same file gives the same conversions, checked once.
//
// Changing the environment is safe only while no other thread can read it
// (getenv, localtime) or start a child with it, and children must not see a
// TZ the hub's environment does not have. So the pin sets TZ only when it is
// unset and the process runs this one thread (no other thread exists then, and
// only a thread can start another), and removes it when it ends: while it is
// held the holder must start no thread and no child. Elsewhere, and with
// other C libraries, it does nothing.
#pragma once

namespace zorvin {

class timeZonePin {
 public:
  timeZonePin();
  ~timeZonePin();
  timeZonePin(const timeZonePin&) = delete;
  timeZonePin& operator=(const timeZonePin&) = delete;

  // Whether TZ was set for the pin's lifetime.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace zorvin
