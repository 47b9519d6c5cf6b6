#include "testbed/linux_client.hpp"

#include "testbed/slot.hpp"

namespace vorn::testbed {

// Set up by Peer::addLinuxClient, which knows the address plan.
LinuxClient::~LinuxClient() {
  device_.reset();
  ns_.reset();
}

}  // namespace vorn::testbed
