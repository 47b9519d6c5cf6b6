/*
 * Decides whether the test bed can run by checking, in order, root, two network capabilities,
 * read-write access to the TUN device and the external tools; missing reports the first unmet
 * requirement and available is true only when none is.
 */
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
    // The line reads like "CapEff:" followed by a tab and the effective mask in hex; substr(7)
    // drops the prefix and stoull skips the tab.
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
    constexpr unsigned long long netAdmin = 1ull << 12, sysAdmin = 1ull << 21;
    return (effective & netAdmin) && (effective & sysAdmin);
  }
  // An unreadable file or a missing CapEff line counts as lacking the capabilities.
  return false;
}

}  // namespace

std::optional<std::string> missing() {
  if (geteuid() != 0) return "root";
  if (!hasNetworkCapabilities()) return "the CAP_NET_ADMIN and CAP_SYS_ADMIN capabilities";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun";
  return missingTools({"ip", "wireguard-go", "wg", "python3"});
}

bool available() { return !missing(); }

}  // namespace vorn::testbed
