// The child's environment and the failure a sanitizer report in a child
// becomes, with /bin/sh standing in for the relay.
#include "support/child_process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vorn::testing {
namespace {

TEST(ChildProcess, SanitizerOptionsGoFirstAndTheCallersStillWin) {
  const char* saved = std::getenv("TSAN_OPTIONS");
  const std::string restore = saved ? saved : "";
  setenv("TSAN_OPTIONS", "halt_on_error=0", 1);
  unsetenv("ASAN_OPTIONS");
  ChildProcess child(std::vector<std::string>{"/bin/sh", "-c", "echo \"$TSAN_OPTIONS|$ASAN_OPTIONS\""});
  saved ? setenv("TSAN_OPTIONS", restore.c_str(), 1) : unsetenv("TSAN_OPTIONS");
  EXPECT_EQ(child.readLine(), "exitcode=86:halt_on_error=1:halt_on_error=0|exitcode=86");
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, AChildEndedByASanitizerReportFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess child(std::vector<std::string>{"/bin/sh", "-c", "exit 86"});
        child.wait();
      },
      "sanitizer report");
  // Another status is the test's own business.
  ChildProcess other(std::vector<std::string>{"/bin/sh", "-c", "exit 1"});
  EXPECT_EQ(other.wait(), 1);
}

}  // namespace
}  // namespace vorn::testing
