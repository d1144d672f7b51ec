// After the last test of the process: let detached threads finish first.
#include <gtest/gtest.h>

#include "testing/thread_settle.h"

namespace {
class SettleEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { testing_support::WaitForOtherThreadsToEnd(); }
};
// Before any test starts a thread: a sanitizer's own thread is not waited for.
[[maybe_unused]] const int kSanitizerThreads = testing_support::NoteSanitizerThreads();
const auto* const kSettle = ::testing::AddGlobalTestEnvironment(new SettleEnvironment);
}  // namespace
