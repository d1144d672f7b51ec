// Holding descriptor numbers, so that the sockets opened afterwards get
// high ones: for tests of code that must not assume small numbers (a
// select() set holds numbers below 1024 only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Takes count descriptors (raising the process's limit when it is lower;
// on Windows, handles of the same table sockets draw from) and gives them
// back on destruction. size() says how many it got.
class DescriptorHold {
 public:
  explicit DescriptorHold(int count);
  ~DescriptorHold();
  DescriptorHold(const DescriptorHold&) = delete;
  DescriptorHold& operator=(const DescriptorHold&) = delete;

  size_t size() const { return held_.size(); }

 private:
  std::vector<intptr_t> held_;
};

}  // namespace platform
