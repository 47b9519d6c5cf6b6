#pragma once
// The secret behind initial sequence numbers; renewed for every network.
namespace vorn::netstack {

void renewIsnKey();

}  // namespace vorn::netstack
