// lwIP starts its TCP local ports at a random port of its range. A start at
// the range's last port once wrapped the counter below the range, and the
// first dial failed with "no free local port". This process's random source
// answers with every bit set, which makes that last port the start.
#include "scripted_peer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>

namespace vorn::netstack::testing {
namespace {

const char* allOnesName() { return "all ones"; }
std::uint32_t allOnes() { return 0xffffffffu; }
void fillWithOnes(void* bytes, std::size_t size) { std::memset(bytes, 0xff, size); }

randombytes_implementation allOnesSource{allOnesName, allOnes, nullptr, nullptr, fillWithOnes, nullptr};

TEST(LocalPort, AStartAtTheRangesLastPortStaysInTheRange) {
  ASSERT_EQ(randombytes_set_implementation(&allOnesSource), 0);
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    ScriptedPeer::Options options;
    options.v6 = v6;
    ScriptedPeer peer(options);
    ASSERT_TRUE(peer.connected());
    EXPECT_GE(peer.ourPort(), 0xc000);
    EXPECT_LT(peer.ourPort(), 0xffff);
  }
}

}  // namespace
}  // namespace vorn::netstack::testing
