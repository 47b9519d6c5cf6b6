/*
 * Writes one line to stderr prefixed with the local time as year/month/day hour:minute:second,
 * taken through the reentrant localtime_r.
 */
#include "http/diagnostic.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace vorn::http {

void logDiagnostic(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp.data(), text.c_str());
}

}  // namespace vorn::http
