// The tunnel network fed IP packets as if the engine had decrypted them from
// the peer: arbitrary packets (to closed ports, other protocols, garbage),
// and segments aimed into a live connection that has data in flight both
// ways, so that lwIP, SACK recovery, the pacer and the rate model all see
// hostile acknowledgements. The input is a script (see Op); time moves only
// when the script says, so each input makes the same run.
#include "packet_builder.hpp"
#include "scripted_peer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using namespace vorn::netstack;
using namespace vorn::netstack::testing;

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : bytes_[at_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint32_t u32() { return std::uint32_t{u16()} << 16 | u16(); }
  std::span<const std::uint8_t> take(std::size_t count) {
    count = std::min(count, bytes_.size() - std::min(at_, bytes_.size()));
    auto piece = bytes_.subspan(at_, count);
    at_ += count;
    return piece;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

enum class Op : std::uint8_t {
  rawPacket,     // any bytes as an IP packet
  segment,       // a segment to the connection: flags, sequence, acknowledgement, window, options, payload
  sack,          // an acknowledgement with SACK blocks around the flight
  acknowledgeAll,
  elapse,        // time passes: lwIP's timers, the tail probe, the pacer
  write,         // our side writes more
  peerData,      // the peer sends data in order
  closeWrite,
  close,
  toggleReading, // our side stops or resumes reading (the window closes or opens)
  count
};

// A point of our flight that the script picks: before it, inside it, beyond
// it, or anywhere at all.
std::uint32_t pointOfFlight(ScriptedPeer& peer, Script& script) {
  const std::uint8_t choice = script.byte();
  const std::uint32_t from = peer.peerAcknowledged();
  const std::uint32_t flight = peer.sentEnd() - from;
  switch (choice % 4) {
    case 0:
      return from + static_cast<std::uint32_t>(std::uint64_t{flight} * script.byte() / 255);
    case 1:
      return from - script.u16();
    case 2:
      return peer.sentEnd() + script.u16();
    default:
      return script.u32();
  }
}

std::uint32_t peerSequence(ScriptedPeer& peer, Script& script) {
  const std::uint8_t choice = script.byte();
  if (choice < 128) return peer.peerNext() + static_cast<std::uint32_t>(static_cast<std::int8_t>(choice << 1) * 64);
  if (choice < 192) return peer.peerNext() + script.u16() * 16u;
  return script.u32();
}

void runOp(ScriptedPeer& peer, Script& script) {
  using namespace std::chrono_literals;
  switch (static_cast<Op>(script.byte() % static_cast<std::uint8_t>(Op::count))) {
    case Op::rawPacket: {
      peer.deliverPacket(script.take(script.u16() % 1500));
      break;
    }
    case Op::segment: {
      const std::uint8_t flags = script.byte();
      const std::uint32_t sequence = peerSequence(peer, script);
      const std::uint32_t acknowledgement = pointOfFlight(peer, script);
      const std::uint16_t window = script.u16();
      const auto options = script.take(script.byte() % 41);
      const std::size_t payload = script.u16() % 1400;
      peer.deliverSegment(flags, sequence, acknowledgement, window, options, payload);
      break;
    }
    case Op::sack: {
      const std::uint32_t acknowledgement = pointOfFlight(peer, script);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks(script.byte() % 5);
      for (auto& [start, end] : blocks) {
        start = pointOfFlight(peer, script);
        end = pointOfFlight(peer, script);
      }
      peer.deliverSack(acknowledgement, blocks, script.u16());
      break;
    }
    case Op::acknowledgeAll:
      peer.deliverSegment(ack, peer.peerNext(), peer.sentEnd(), 0xffff);
      break;
    case Op::elapse:
      peer.advance(std::chrono::milliseconds(script.byte()) * 4);
      break;
    case Op::write:
      peer.write(std::size_t{script.u16()} * 4);
      break;
    case Op::peerData:
      peer.deliverSegment(ack, peer.peerNext(), peer.peerAcknowledged(), 0xffff, {}, std::size_t{script.byte()} * 8);
      break;
    case Op::closeWrite:
      peer.closeWrite();
      break;
    case Op::close:
      peer.close();
      break;
    case Op::toggleReading:
      if (script.byte() % 2 == 0) {
        peer.stopReading();
      } else {
        peer.startReading();
      }
      break;
    case Op::count:
      break;
  }
  peer.takeSent();
  peer.takeDataSizes();
}

}  // namespace

// The first byte sets up the connection: its family and, when asked, the
// SYN-ACK's options (taken from the input).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  const std::uint8_t setup = script.byte();
  ScriptedPeer::Options options;
  options.v6 = (setup & 1) != 0;
  if ((setup & 2) != 0) {
    const auto chosen = script.take(script.byte() % 41);
    options.synAckOptions.assign(chosen.begin(), chosen.end());
    // The header holds whole words of options.
    options.synAckOptions.resize((options.synAckOptions.size() + 3) / 4 * 4, 0);
    options.synAckWindow = script.u16();
  }
  ScriptedPeer peer(options);
  if (peer.connected()) {
    // Data in flight both ways before the script begins.
    peer.startReading();
    peer.write(64 * 1024);
    peer.deliverSegment(ack, peer.peerNext(), peer.peerAcknowledged(), 0xffff, {}, 1000);
  }
  for (int ops = 0; !script.done() && ops < 256; ++ops) runOp(peer, script);
  // Whatever the script left running gets the timers' attention once more.
  peer.advance(std::chrono::milliseconds(500));
  return 0;
}
