#pragma once
// A test that needs what this machine lacks (root, namespaces, wireguard-go,
// a browser, ...) skips itself, except when CI=true: there it fails, so that a
// green CI run means every suite ran.
//
//   VORN_REQUIRE(testbed::missingTools({"node"}));   // nullopt: nothing missing
//   VORN_REQUIRE_TESTBED();
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "testbed/testbed.hpp"

namespace vorn::testbed {

inline bool missingToolsFail() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace vorn::testbed

// Like GTEST_SKIP, it returns from the calling function (a test body, SetUp).
// The switch keeps a caller's `else` from binding to the one inside.
#define VORN_REQUIRE(missing)                                                                          \
  switch (0)                                                                                           \
  case 0:                                                                                              \
  default:                                                                                             \
    if (const std::optional<std::string> vorn_missing_ = (missing); !vorn_missing_) {                  \
    } else if (::vorn::testbed::missingToolsFail())                                                    \
      GTEST_FAIL() << "needs " << *vorn_missing_ << " (CI=true: a missing tool fails the test)";       \
    else                                                                                               \
      GTEST_SKIP() << "needs " << *vorn_missing_

#define VORN_REQUIRE_TESTBED() VORN_REQUIRE(::vorn::testbed::missing())
