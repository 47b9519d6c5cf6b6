/*
 * Builds, parses and prints IP addresses and prefixes, with the C library's inet_pton and
 * inet_ntop doing the text work for both families. An address holds its family, a 16-byte array of
 * which IPv4 uses the first four, and an optional IPv6 zone; a default-constructed one has no
 * family and is invalid. Prefix parsing goes through address parsing and then checks the length,
 * and masking and containment compare whole bytes first, then the leftover bits of one byte.
 */
#include "base/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vorn {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddress a;
  a.family_ = Family::v4;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes, std::string zone) {
  IpAddress a;
  a.family_ = Family::v6;
  a.bytes_ = bytes;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The 200-byte cap bounds the copy below; longer text is refused before inet_pton sees it.
  if (text.empty() || text.size() > 200) return std::nullopt;
  std::string s(text);
  // Text with no colon can only be IPv4, so a "%zone" on such text makes inet_pton fail.
  if (s.find(':') == std::string::npos) {
    // glibc's inet_pton takes exactly four decimal fields and refuses
    // leading zeros, which is the form we accept.
    std::array<std::uint8_t, 4> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    return v4(b);
  }
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    // Everything after the first '%' is the zone, kept as given; "fe80::1%" with nothing after it
    // is refused.
    zone = s.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return v6(b, std::move(zone));
}

bool IpAddress::isV4Mapped() const {
  // ::ffff:a.b.c.d is ten zero bytes, then two 0xff bytes, then the IPv4 address.
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return isV6() && std::memcmp(bytes_.data(), prefix, 12) == 0;
}

IpAddress IpAddress::unmapped() const {
  if (!isV4Mapped()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddress IpAddress::withoutZone() const {
  IpAddress a = *this;
  a.zone_.clear();
  return a;
}

std::string IpAddress::toString() const {
  // INET6_ADDRSTRLEN fits the longest text of either family; the zone is appended afterwards.
  char buf[INET6_ADDRSTRLEN] = {};
  if (isV4()) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (isV6()) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    std::string out = buf;
    if (!zone_.empty()) out += "%" + zone_;
    return out;
  }
  // Reached only by an address with no family, such as a default-constructed one.
  return "invalid IP";
}

std::string IpAddress::toHostString() const { return isV6() ? "[" + toString() + "]" : toString(); }

std::optional<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address || !address->zone().empty()) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Decimal digits only: no sign, no leading zeros beyond "0" itself.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int length = 0;
  // With at most three digits and no sign, from_chars cannot overflow an int; the end check
  // rejects trailing non-digits such as "24a".
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // This allows 0 to 32 for IPv4 and 0 to 128 for IPv6.
  if (length < 0 || length > static_cast<int>(address->size() * 8)) return std::nullopt;
  return Prefix(*address, length);
}

Prefix Prefix::masked() const {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), address_.data(), address_.size());
  for (std::size_t i = 0; i < address_.size(); ++i) {
    int keep = length_ - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  // The result is rebuilt through the factories, so an IPv6 result carries no zone.
  if (address_.isV4()) return Prefix(IpAddress::v4({b[0], b[1], b[2], b[3]}), length_);
  return Prefix(IpAddress::v6(b), length_);
}

bool Prefix::contains(const IpAddress& address) const {
  // An IPv4-mapped IPv6 address is not in an IPv4 prefix; call unmapped() first if it should be.
  if (!address.valid() || !address.zone().empty() || address.family() != address_.family()) return false;
  int full = length_ / 8;
  // For /20, bytes 0 and 1 must be equal here, and the top four bits of byte 2 are compared below
  // under mask 0xf0.
  if (std::memcmp(address.data(), address_.data(), full) != 0) return false;
  int rest = length_ % 8;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address.data()[full] & mask) == (address_.data()[full] & mask);
}

std::string Prefix::toString() const { return address_.toString() + "/" + std::to_string(length_); }

}  // namespace vorn
