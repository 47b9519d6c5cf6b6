#pragma once
// Builds a Config from the JSON parser's events. Values of the wrong type are
// noted, not fatal, so that parsing goes on and a later syntax fault, which
// takes precedence, is still found.
#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/config.hpp"

namespace vorn::relay {

class ConfigEvents {
 public:
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  // The input's own size is the only bound on these.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  ConfigEvents() = default;
  ConfigEvents(const ConfigEvents&) = delete;
  ConfigEvents& operator=(const ConfigEvents&) = delete;
  ~ConfigEvents();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&);
  bool on_object_end(std::size_t, error_code&);
  bool on_array_begin(error_code&);
  bool on_array_end(std::size_t, error_code&);
  bool on_key_part(string_view part, std::size_t, error_code&);
  bool on_key(string_view part, std::size_t, error_code&);
  bool on_string_part(string_view part, std::size_t, error_code&);
  bool on_string(string_view part, std::size_t, error_code&);
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t value, string_view, error_code&);
  bool on_uint64(std::uint64_t, string_view, error_code&) { return refuse(); }
  bool on_double(double, string_view, error_code&) { return refuse(); }
  bool on_bool(bool, error_code&) { return refuse(); }
  bool on_null(error_code&);
  // The parser is set to refuse comments; these are never called.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // The description of the first value that had the wrong type, if any.
  const std::optional<std::string>& typeFault() const { return typeFault_; }
  Config takeConfig() { return std::move(config_); }

 private:
  // Where the next value goes.
  struct Target {
    enum class Kind { Ignored, Document, Text, Integer, TextList, PeerList, TextElement, PeerElement };
    Kind kind = Kind::Ignored;
    std::string_view key;           // the field's JSON key, for fault descriptions
    std::size_t peerNumber = 0;     // counted from 1; 0 outside "peers"
    std::string* text = nullptr;    // Text, TextElement
    std::int64_t* integer = nullptr;
    std::vector<std::string>* texts = nullptr;  // TextList
    Peer* peer = nullptr;           // PeerElement
  };

  // One open object or array.
  struct Frame {
    enum class Kind { Record, TextList, PeerList, Skipped };
    Kind kind = Kind::Skipped;
    Target list;                    // TextList, PeerList: the field being filled
    Peer* peer = nullptr;           // Record: the peer, or nullptr for the Config
    std::size_t peerNumber = 0;     // Record
    Target member;                  // Record: set by the latest key
    std::size_t count = 0;          // TextList, PeerList: elements so far
  };

  Target take();
  bool collectsText() const;
  bool inRecord() const { return !frames_.empty() && frames_.back().kind == Frame::Kind::Record; }
  Target memberTarget(const Frame& record, std::string_view key);
  void noteFault(const Target& target);
  bool refuse();
  void dropPeersFrom(std::size_t count);

  Config config_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string text_;
  std::optional<std::string> typeFault_;
};

}  // namespace vorn::relay
