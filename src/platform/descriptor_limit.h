#pragma once
// The number of descriptors a process may hold. A rack of simulated devices, or a client with
// many targets at once, needs more than the usual soft limit of 1024; the hard limit is what
// the system grants without privilege. Windows sets no such limit on sockets.

#include <array>

namespace platform {

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the soft limit now in force (the
// old one when it cannot be raised; -1 when it cannot be read; LONG_MAX for no limit, as on
// Windows).
long raiseDescriptorLimit();

// How many descriptors the process holds now (its standard streams, inherited ones, its loop);
// -1 when that cannot be known. 0 on Windows, which counts none against a limit.
long openDescriptorCount();

// A few descriptors held back from clients for the process itself (its libraries; a sanitizer's
// checks open a pipe) while clients take all the others: given back when accepting fails for
// want of descriptors, taken again before accepting resumes. On Windows, where sockets are not
// counted against a limit, it holds nothing and always succeeds.
class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  ~DescriptorReserve() { release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;
  // Whether it holds them all (it holds none when it cannot).
  bool take();
  void release();

 private:
  std::array<int, 4> held_{-1, -1, -1, -1};
};

}  // namespace platform
