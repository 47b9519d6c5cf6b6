#include "netstack/receive_window.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace vorn::netstack {
namespace {

using std::chrono::milliseconds;
constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// A sender that fills whatever window it is offered, one round trip after
// it is offered, and a reader that takes up to `readPerRound` bytes per
// round (everything, when unset).
struct Connection {
  ReceiveWindow window;
  Clock::time_point now{};
  std::uint32_t next = 1000;
  std::uint32_t edge;
  std::size_t buffered = 0;

  Connection(std::shared_ptr<ReceiveBudget> budget, std::size_t initial = 256 * KiB, std::size_t ceiling = 8 * MiB)
      : window(std::move(budget), initial, ceiling), edge(next + static_cast<std::uint32_t>(window.size())) {}

  void round(milliseconds rtt, std::optional<std::size_t> readPerRound = std::nullopt) {
    now += rtt;
    // A round's worth arrives: up to the offered edge, in segments.
    const std::size_t coming = edge - next;
    for (std::size_t sent = 0; sent < coming;) {
      const std::size_t segment = std::min<std::size_t>(1400, coming - sent);
      next += static_cast<std::uint32_t>(segment);
      sent += segment;
      buffered += segment;
      window.arrived(next, now);
    }
    const std::size_t take = std::min(buffered, readPerRound.value_or(buffered));
    buffered -= take;
    edge += static_cast<std::uint32_t>(window.drained(take, edge, now));
  }
};

TEST(ReceiveWindow, GrowsWithAReaderThatKeepsUpUntilTheCeiling) {
  // Once the round trip is known: four times each round while the rate
  // rises and the budget is little used, doubling once others hold a
  // sixteenth of it; then the ceiling.
  for (const auto& [othersIdle, perRound] : {std::pair{0, 4u}, std::pair{16, 2u}}) {
    SCOPED_TRACE(othersIdle);
    auto budget = std::make_shared<ReceiveBudget>(64 * MiB);
    std::vector<std::unique_ptr<Connection>> others;
    for (int i = 0; i < othersIdle; ++i) others.push_back(std::make_unique<Connection>(budget));
    Connection connection(budget);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 12; ++i) {
      connection.round(milliseconds(40));
      sizes.push_back(connection.window.size());
    }
    EXPECT_EQ(connection.window.roundTrip(), milliseconds(40));
    EXPECT_EQ(sizes[2], perRound * sizes[1]);
    EXPECT_EQ(sizes.back(), 8 * MiB);
    EXPECT_EQ(budget->used(), 8 * MiB + others.size() * 256 * KiB);
  }
}

TEST(ReceiveWindow, FollowsTheReadersRateAndStaysWithAReaderThatTakesNothing) {
  struct Case {
    std::size_t readPerRound;
    std::size_t atMost;
  };
  for (const auto& [readPerRound, atMost] : {Case{0, 256 * KiB}, Case{64 * KiB, 256 * KiB}, Case{600 * KiB, 2500 * KiB}}) {
    auto budget = std::make_shared<ReceiveBudget>(64 * MiB);
    Connection connection(budget);
    for (int i = 0; i < 30; ++i) connection.round(milliseconds(40), readPerRound);
    EXPECT_LE(connection.window.size(), atMost) << readPerRound;
    EXPECT_GE(connection.window.size(), 256 * KiB) << readPerRound;
  }
}

TEST(ReceiveWindow, NeverShrinksAndGivesItsShareBackWhenGone) {
  auto budget = std::make_shared<ReceiveBudget>(64 * MiB);
  {
    Connection connection(budget);
    std::size_t last = connection.window.size();
    // Fast, then a reader that slows down and stops.
    for (std::size_t read : {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, std::size_t{4096}, std::size_t{0}}) {
      for (int i = 0; i < 3; ++i) {
        connection.round(milliseconds(40), read == SIZE_MAX ? std::nullopt : std::optional(read));
        EXPECT_GE(connection.window.size(), last);
        last = connection.window.size();
      }
    }
    EXPECT_GT(last, 256 * KiB);
    EXPECT_EQ(budget->used(), last);
  }
  EXPECT_EQ(budget->used(), 0u);
}

TEST(ReceiveWindow, NoneGrowsPastTheBudgetButEachKeepsItsFirstWindow) {
  auto budget = std::make_shared<ReceiveBudget>(2 * MiB);
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 12; ++i) connections.push_back(std::make_unique<Connection>(budget));
  EXPECT_EQ(budget->used(), 12 * 256 * KiB);  // past the budget already: first windows are not refused
  for (int i = 0; i < 10; ++i) {
    for (auto& connection : connections) connection->round(milliseconds(40));
  }
  for (auto& connection : connections) EXPECT_EQ(connection->window.size(), 256 * KiB);
  // Once some leave, the rest may grow into what they gave back, no further.
  connections.resize(2);
  for (int i = 0; i < 10; ++i) {
    for (auto& connection : connections) connection->round(milliseconds(40));
  }
  EXPECT_EQ(budget->used(), 2 * MiB);
  EXPECT_GT(connections[0]->window.size() + connections[1]->window.size(), 512 * KiB);
}

}  // namespace
}  // namespace vorn::netstack
