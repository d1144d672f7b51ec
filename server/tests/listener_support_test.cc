/*
 * Checks that RunListener runs a body with ListenerScope active only while it runs, and that
 * anything the body throws stays inside. Each throw leaves an ERROR log line naming the operation:
 * the exception's message for std::runtime_error, "std::bad_alloc" for a failed allocation, and
 * "unknown exception" for a thrown int.
 */
#include "listener_support.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "test_support.h"

namespace {

using quarnet4::ListenerScope;
using quarnet4::RunListener;
using server_test::ReadFile;

constexpr const char* kLogName = "quarnet4-cli.log";

// A listener body runs inside the scope; what it throws stays inside and
// leaves an ERROR line naming the operation, whatever was thrown.
TEST(ListenerSupportTest, RunsInScopeAndLogsWhatItCatches) {
  server_test::TempHome home;
  // The logger writes into the temporary home, so each case can read back the same file it was
  // logged to.
  ASSERT_NE(Utils::Logger::Init(4, home.root().c_str(), kLogName), nullptr);

  bool ran = false;
  RunListener("Quiet::OnNothing", [&] { ran = ListenerScope::Active(); });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ListenerScope::Active());

  struct Case {
    const char* where;
    void (*body)();
    const char* logged;
  };
  const Case cases[] = {
      {"A::OnRuntime", [] { throw std::runtime_error("broken row"); }, "A::OnRuntime failed: broken row"},
      {"B::OnMemory", [] { throw std::bad_alloc(); }, "B::OnMemory failed: std::bad_alloc"},
      {"C::OnOther", [] { throw 42; }, "C::OnOther failed: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_NO_THROW(RunListener(c.where, c.body));
    EXPECT_FALSE(ListenerScope::Active());
    // The log file keeps growing across cases, so each case only searches it for its own "ERROR :
    // " line.
    EXPECT_NE(ReadFile(home.root() + "/" + kLogName).find(std::string("ERROR : ") + c.logged),
              std::string::npos);
  }
}

}  // namespace
