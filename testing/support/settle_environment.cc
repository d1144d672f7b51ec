// After the last test of the process: let detached threads finish first.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/support/thread_settle.h"

namespace {
class SettleEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { testing_support::WaitForOtherThreadsToEnd(); }
};
// Before any test starts a thread: a sanitizer's own thread is not waited for.
[[maybe_unused]] const int kSanitizerThreads = testing_support::NoteSanitizerThreads();
const auto* const kSettle = ::testing::AddGlobalTestEnvironment(new SettleEnvironment);

// The wait settles once the program's own threads are gone (under
// ThreadSanitizer too, whose runtime keeps a thread of its own), and not
// while one of them still runs.
TEST(ThreadSettle, WaitsForTheProgramsOwnThreadsOnly) {
  using testing_support::WaitForOtherThreadsToEnd;
  std::thread([] {}).join();
  EXPECT_TRUE(WaitForOtherThreadsToEnd(std::chrono::seconds(10)));

  std::promise<void> release;
  std::thread held([done = release.get_future()] { done.wait(); });
  EXPECT_FALSE(WaitForOtherThreadsToEnd(std::chrono::milliseconds(50)));
  release.set_value();
  held.join();
  EXPECT_TRUE(WaitForOtherThreadsToEnd(std::chrono::seconds(10)));
}
}  // namespace
