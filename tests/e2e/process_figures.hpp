#pragma once
// What the end-to-end tests read of a running relay from /proc: CPU time,
// resident memory, open descriptors.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

namespace vorn::e2e {

// AddressSanitizer and ThreadSanitizer replace the allocator of the relay
// they are built into (as these tests are), so its memory figures say little.
#if defined(__has_feature)
inline constexpr bool sanitizerOwnsTheHeap = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizerOwnsTheHeap = true;
#else
inline constexpr bool sanitizerOwnsTheHeap = false;
#endif

// User plus system CPU time of a process.
inline std::chrono::milliseconds cpuTimeOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends at the last ')': state is the
  // first of them, utime the 12th and stime the 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stol(field);
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// A line's number from /proc/PID/status, such as RssAnon in KiB.
inline std::size_t statusFieldOf(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::stoul(line.substr(name.size() + 1));
  return 0;
}

inline std::size_t openFilesOf(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator{}));
}

}  // namespace vorn::e2e
