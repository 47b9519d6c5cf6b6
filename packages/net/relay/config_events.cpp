/*
 * Turns the JSON parser's events into the fields of a Config, writing over any values already
 * there. A stack of frames tracks each open object or array. A key in a record frame picks a
 * Target, and take() hands out and consumes where the next value goes, so each value handler calls
 * it once. A value of the wrong type goes to noteFault, and a container under such a value pushes
 * a Skipped frame whose contents are ignored. A string arrives in parts gathered in text_, and
 * only on_string writes it, repaired as UTF-8, wiping the old buffers on the way.
 */
#include "relay/config_events.hpp"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/utf8.hpp"
#include "relay/config_key_match.hpp"
#include "relay/config_wipe.hpp"

namespace vorn::relay {
namespace {

// Ties a JSON key to a member pointer of Record; the variant's alternative tells memberTarget
// which Target kind the key yields.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, std::int64_t Record::*, std::vector<std::string> Record::*,
               std::vector<Peer> Record::*>
      member;
};

// findField matches these keys exactly first and then under case folding, so "MTU" also reaches
// Config::MTU.
const Field<Config> configFields[] = {
    {"name", &Config::Name},
    {"privateKey", &Config::PrivateKey},
    {"addresses", &Config::Addresses},
    {"dns", &Config::DNS},
    {"mtu", &Config::MTU},
    {"peers", &Config::Peers},
    {"password", &Config::Password},
    {"idleSeconds", &Config::IdleSeconds},
};

const Field<Peer> peerFields[] = {
    {"publicKey", &Peer::PublicKey},
    {"presharedKey", &Peer::PresharedKey},
    {"endpoint", &Peer::Endpoint},
    {"allowedIPs", &Peer::AllowedIPs},
    {"keepalive", &Peer::Keepalive},
};

// A key equal to a field's key is taken before one that only folds to it.
template <class Record>
const Field<Record>* findField(std::span<const Field<Record>> fields, std::string_view key) {
  for (const auto& field : fields) {
    if (field.key == key) return &field;
  }
  // Reached only when no key matches byte for byte; the first field in table order that folds
  // equal wins.
  for (const auto& field : fields) {
    if (equalUnderCaseFolding(key, field.key)) return &field;
  }
  return nullptr;
}

// Appends `part`; when `text` must grow, its bytes move to a larger buffer
// here and the one left behind is wiped, where the string's own growth
// would free it as it was.
void appendWiping(std::string& text, std::string_view part) {
  // Grows only when the remaining room is too small. For example, capacity 15, size 10 and an
  // 8-byte part give 8 > 5, so max(30, 18) = 30 bytes are reserved.
  if (part.size() > text.capacity() - text.size()) {
    std::string larger;
    larger.reserve(std::max(2 * text.capacity(), text.size() + part.size()));
    larger.append(text);
    // Wiped only after the copy, which reads from it; the swap then leaves the wiped buffer in
    // `larger`, freed on return.
    wipeText(text);
    text.swap(larger);
  }
  text.append(part);
}

// The size of `bytes` once each ill-formed piece is replaced by U+FFFD.
std::size_t repairedSize(std::string_view bytes) {
  std::size_t size = 0;
  while (!bytes.empty()) {
    const utf8::Sequence sequence = utf8::next(bytes);
    // An invalid sequence adds the replacement's size in place of its own bytes, so a lone 0xFF
    // byte counts as utf8::replacementCharacter.size(). The loop advances by sequence.length, so
    // each call must consume at least one byte.
    size += sequence.valid ? sequence.length : utf8::replacementCharacter.size();
    bytes.remove_prefix(sequence.length);
  }
  return size;
}

}  // namespace

// After clear(), text_ can still hold an earlier string's bytes beyond its length, so its whole
// buffer is wiped.
ConfigEvents::~ConfigEvents() {
  wipeText(text_);
  config_.wipeSecrets();
}

// Picks the record's peer fields when the frame has a peer, and the Config's otherwise. An unknown
// key leaves the Target Ignored with an empty key, so its value is consumed silently.
ConfigEvents::Target ConfigEvents::memberTarget(const Frame& record, std::string_view key) {
  using Kind = Target::Kind;
  Target target;
  const auto fill = [&](auto& object, const auto* field) {
    if (field == nullptr) return;
    target.key = field->key;
    target.peerNumber = record.peerNumber;
    // The visited alternative picks the kind at compile time. A PeerList target carries no
    // pointer, because take() fills config_.Peers directly.
    std::visit(
        [&](auto member) {
          using Value = std::remove_cvref_t<decltype(object.*member)>;
          auto& value = object.*member;
          if constexpr (std::is_same_v<Value, std::string>) {
            target.kind = Kind::Text;
            target.text = &value;
          } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            target.kind = Kind::Integer;
            target.integer = &value;
          } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
            target.kind = Kind::TextList;
            target.texts = &value;
          } else {
            target.kind = Kind::PeerList;
          }
        },
        field->member);
  };
  if (record.peer == nullptr) {
    fill(config_, findField<Config>(configFields, key));
  } else {
    fill(*record.peer, findField<Peer>(peerFields, key));
  }
  return target;
}

ConfigEvents::Target ConfigEvents::take() {
  using Kind = Target::Kind;
  // With no open frame, the value is the document itself.
  if (frames_.empty()) return {.kind = Kind::Document};
  Frame& frame = frames_.back();
  switch (frame.kind) {
    case Frame::Kind::Record:
      // Exchanging leaves the member Ignored once its value has been taken.
      return std::exchange(frame.member, Target{});
    case Frame::Kind::TextList: {
      // Elements are decoded over the earlier list's element at the same position.
      auto& texts = *frame.list.texts;
      // Grows by one only past the old length. For example, an old list of 3 and a new one of 2
      // reuse slots 0 and 1, and on_array_end then trims the list to 2.
      if (texts.size() <= frame.count) texts.resize(frame.count + 1);
      Target element = frame.list;
      element.kind = Kind::TextElement;
      element.text = &texts[frame.count++];
      return element;
    }
    case Frame::Kind::PeerList: {
      auto& peers = config_.Peers;
      if (peers.size() <= frame.count) peers.resize(frame.count + 1);
      Target element = frame.list;
      element.kind = Kind::PeerElement;
      element.peer = &peers[frame.count++];
      // Read after the increment, so the first peer is numbered 1 and 0 stays free for fields
      // outside "peers".
      element.peerNumber = frame.count;
      return element;
    }
    // Inside a refused container every value is Ignored, and nested containers push further
    // Skipped frames.
    case Frame::Kind::Skipped:
      break;
  }
  return {};
}

bool ConfigEvents::collectsText() const {
  if (frames_.empty()) return false;
  const Frame& frame = frames_.back();
  return frame.kind == Frame::Kind::TextList ||
         (frame.kind == Frame::Kind::Record && frame.member.kind == Target::Kind::Text);
}

void ConfigEvents::noteFault(const Target& target) {
  using Kind = Target::Kind;
  // Only the first wrong-typed value is described; later ones are still consumed.
  if (typeFault_) return;
  const std::string prefix = target.peerNumber == 0 ? "" : "peer " + std::to_string(target.peerNumber) + ": ";
  const std::string field = '"' + std::string(target.key) + "\" ";
  switch (target.kind) {
    case Kind::Document:
      typeFault_ = "the document must be a JSON object or null";
      break;
    case Kind::Text:
      typeFault_ = prefix + field + "must be a string";
      break;
    case Kind::Integer:
      typeFault_ = prefix + field + "must be a whole number within the signed 64-bit range";
      break;
    case Kind::TextList:
    case Kind::TextElement:
      typeFault_ = prefix + field + "must be an array of strings";
      break;
    // There is no peer prefix because "peers" belongs to the Config, whose targets carry number 0.
    case Kind::PeerList:
      typeFault_ = field + "must be an array of objects";
      break;
    case Kind::PeerElement:
      typeFault_ = "peer " + std::to_string(target.peerNumber) + " must be a JSON object";
      break;
    case Kind::Ignored:
      break;
  }
}

// Handles uint64, double and bool values, which no field takes: the target is consumed, its fault
// is noted and parsing continues.
bool ConfigEvents::refuse() {
  noteFault(take());
  return true;
}

void ConfigEvents::dropPeersFrom(std::size_t count) {
  auto& peers = config_.Peers;
  // Peers from `count` onward have their secrets wiped before resize drops them; for example, 3
  // old peers and count 1 wipe peers 1 and 2. The min keeps a count past the end from growing the
  // list.
  for (std::size_t i = count; i < peers.size(); ++i) peers[i].wipeSecrets();
  peers.resize(std::min(count, peers.size()));
}

bool ConfigEvents::on_object_begin(error_code&) {
  using Kind = Target::Kind;
  const Target target = take();
  Frame frame;
  // Only the document and a peer element may be objects. Any other target is faulted and its
  // object skipped, but a frame is pushed either way so that on_object_end always has one to pop.
  if (target.kind == Kind::Document) {
    frame.kind = Frame::Kind::Record;
  } else if (target.kind == Kind::PeerElement) {
    frame.kind = Frame::Kind::Record;
    frame.peer = target.peer;
    frame.peerNumber = target.peerNumber;
  } else {
    noteFault(target);
  }
  frames_.push_back(frame);
  return true;
}

bool ConfigEvents::on_object_end(std::size_t, error_code&) {
  frames_.pop_back();
  return true;
}

bool ConfigEvents::on_array_begin(error_code&) {
  using Kind = Target::Kind;
  const Target target = take();
  // The list target stays in the frame, so each TextElement inherits its key and peerNumber for
  // fault descriptions.
  Frame frame{.list = target};
  if (target.kind == Kind::TextList) {
    frame.kind = Frame::Kind::TextList;
  } else if (target.kind == Kind::PeerList) {
    frame.kind = Frame::Kind::PeerList;
  } else {
    noteFault(target);
  }
  frames_.push_back(frame);
  return true;
}

bool ConfigEvents::on_array_end(std::size_t, error_code&) {
  // A later array gives the list its own length.
  const Frame& frame = frames_.back();
  // A Skipped frame needs no trim; only a list that was filled is cut to `count`.
  if (frame.kind == Frame::Kind::TextList) frame.list.texts->resize(frame.count);
  if (frame.kind == Frame::Kind::PeerList) dropPeersFrom(frame.count);
  frames_.pop_back();
  return true;
}

bool ConfigEvents::on_key_part(string_view part, std::size_t, error_code&) {
  // Keys outside records are not needed, so their parts are dropped; key_ gathers parts until
  // on_key completes the key.
  if (inRecord()) key_.append(part);
  return true;
}

bool ConfigEvents::on_key(string_view part, std::size_t, error_code&) {
  if (!inRecord()) return true;
  key_.append(part);
  // The key is resolved against the innermost record, which holds either the Config or one peer.
  frames_.back().member = memberTarget(frames_.back(), key_);
  key_.clear();
  return true;
}

bool ConfigEvents::on_string_part(string_view part, std::size_t, error_code&) {
  // Parts of a string that no target will take are discarded, so text_ only ever holds a string
  // bound for a text field.
  if (collectsText()) appendWiping(text_, part);
  return true;
}

bool ConfigEvents::on_string(string_view part, std::size_t, error_code&) {
  using Kind = Target::Kind;
  const Target target = take();
  // collectsText() accepts exactly these two kinds, so text_ is empty when this branch returns.
  if (target.kind != Kind::Text && target.kind != Kind::TextElement) {
    noteFault(target);
    return true;
  }
  appendWiping(text_, part);
  // The earlier value is wiped, and the room reserved is what the repaired
  // value takes: no buffer holding a secret is freed unwiped.
  wipeText(*target.text);
  target.text->reserve(repairedSize(text_));
  utf8::appendRepaired(*target.text, text_);
  // clear() keeps text_'s buffer for the next string; the destructor wipes it.
  text_.clear();
  return true;
}

bool ConfigEvents::on_int64(std::int64_t value, string_view, error_code&) {
  const Target target = take();
  if (target.kind == Target::Kind::Integer) {
    *target.integer = value;
  } else {
    noteFault(target);
  }
  return true;
}

bool ConfigEvents::on_null(error_code&) {
  // null leaves a value as it was; only a list is emptied by it.
  const Target target = take();
  // Any other target, the document included, accepts null without a fault.
  if (target.kind == Target::Kind::TextList) target.texts->clear();
  if (target.kind == Target::Kind::PeerList) dropPeersFrom(0);
  return true;
}

}  // namespace vorn::relay
