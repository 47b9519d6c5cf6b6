#include <unistd.h>

#include <fstream>
#include <string>

#include "testbed/testbed.hpp"

namespace vorn::testbed {
namespace {

// Root in a container may lack what namespaces and links need.
bool hasNetworkCapabilities() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
    constexpr unsigned long long netAdmin = 1ull << 12, sysAdmin = 1ull << 21;
    return (effective & netAdmin) && (effective & sysAdmin);
  }
  return false;
}

}  // namespace

bool available() {
  if (geteuid() != 0 || !hasNetworkCapabilities()) return false;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return false;
  for (const char* tool : {"ip", "wireguard-go", "wg", "python3"})
    if (!findExecutable(tool)) return false;
  return true;
}

}  // namespace vorn::testbed
