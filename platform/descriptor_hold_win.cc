#include "platform/descriptor_hold.h"

#include <windows.h>

namespace platform {

// Events are the cheapest handles; sockets take their values from the same
// table.
DescriptorHold::DescriptorHold(int count) {
  for (int i = 0; i < count; ++i) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) break;
    held_.push_back(reinterpret_cast<intptr_t>(event));
  }
}

DescriptorHold::~DescriptorHold() {
  for (intptr_t handle : held_) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace platform
