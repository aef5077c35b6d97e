#include <dirent.h>
#include <sys/resource.h>

#include <limits>

#include "platform/descriptor_limit.h"

namespace platform {

long raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A failure leaves the old limit in force, which is still a limit to work within.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<long>::max()))
    return std::numeric_limits<long>::max();
  return static_cast<long>(limit.rlim_cur);
}

long openDescriptorCount() {
  // Linux lists them here; the listing's own descriptor, "." and ".." are not counted.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  long entries = 0;
  while (::readdir(listing) != nullptr) ++entries;
  ::closedir(listing);
  return entries - 3;
}

}  // namespace platform

#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool DescriptorReserve::take() {
  for (int& fd : held_) {
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      release();
      return false;
    }
  }
  return true;
}

void DescriptorReserve::release() {
  for (int& fd : held_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace platform
