#include <unistd.h>

#include "testbed/testbed.hpp"

namespace vorn::testbed {

bool available() {
  if (geteuid() != 0) return false;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return false;
  for (const char* tool : {"ip", "wireguard-go", "wg", "python3"})
    if (!findExecutable(tool)) return false;
  return true;
}

}  // namespace vorn::testbed
