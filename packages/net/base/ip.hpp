#pragma once
// IP addresses of either family (IPv6 possibly with a zone) and prefixes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class IpAddress {
 public:
  enum class Family : std::uint8_t { none, v4, v6 };

  IpAddress() = default;
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes, std::string zone = {});

  // IPv4 in dotted decimal (four fields, no leading zeros) or IPv6 text,
  // possibly with an embedded IPv4 part and a "%zone". No brackets, no port.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::v4; }
  bool isV6() const { return family_ == Family::v6; }
  bool valid() const { return family_ != Family::none; }
  const std::string& zone() const { return zone_; }
  // 4 bytes for IPv4, 16 for IPv6.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return isV4() ? 4 : isV6() ? 16 : 0; }

  bool isV4Mapped() const;
  // ::ffff:a.b.c.d becomes a.b.c.d (its zone dropped); others are unchanged.
  IpAddress unmapped() const;
  IpAddress withoutZone() const;

  // Dotted IPv4, or canonical lowercase IPv6 with "%zone" when zoned.
  std::string toString() const;
  // As toString, IPv6 in brackets: the host part of host:port.
  std::string toHostString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::none;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IpAddress address, int length) : address_(std::move(address)), length_(length) {}

  // "address/length", length in decimal within the family's range; no zone.
  static std::optional<Prefix> parse(std::string_view text);

  const IpAddress& address() const { return address_; }
  int length() const { return length_; }
  // The same prefix with every bit after the length cleared.
  Prefix masked() const;
  // Same family and the first length bits agree; zoned or invalid addresses
  // are in no prefix.
  bool contains(const IpAddress& address) const;
  std::string toString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IpAddress address_;
  int length_ = 0;
};

}  // namespace vorn
