#include <limits>

#include "platform/descriptor_limit.h"

namespace platform {

long raiseDescriptorLimit() {
  return std::numeric_limits<long>::max();
}

long openDescriptorCount() {
  return 0;
}

bool DescriptorReserve::take() {
  return true;
}

void DescriptorReserve::release() {}

}  // namespace platform
