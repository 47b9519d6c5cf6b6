/*
 * Checks host names, builds DNS queries and reads replies for A and AAAA lookups. parseReply reads
 * the 12-byte header itself: it checks the id and the response bit, and records the truncation bit
 * and the rcode. Only an untruncated NOERROR reply goes on to c-ares for its addresses. Callers
 * must give parseReply the same id and type they gave buildQuery.
 */
#include "netstack/dns_message.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <array>
#include <cstring>

namespace vorn::netstack {

bool isDomainName(std::string_view name) {
  // A single final dot marks a fully qualified name and does not count toward the 253 limit.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool sawNonDigit = false;
  std::size_t labelStart = 0;
  // The loop runs one past the end so that i == size closes the last label; "a..b" and "a." after
  // the trim fail as an empty label.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const std::string_view label = name.substr(labelStart, i - labelStart);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      labelStart = i + 1;
      continue;
    }
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && c != '-' && c != '_') return false;
    sawNonDigit = sawNonDigit || !digit;
  }
  return sawNonDigit;
}

Result<std::vector<std::uint8_t>> buildQuery(const std::string& name, RecordType type, std::uint16_t id) {
  unsigned char* query = nullptr;
  int length = 0;
  // The 1 asks for recursion, and the final 0 leaves out EDNS.
  const int status = ares_create_query(name.c_str(), ns_c_in, static_cast<int>(type), id, 1, &query, &length, 0);
  if (status != ARES_SUCCESS) return fail(std::string("cannot build a DNS query: ") + ares_strerror(status));
  std::vector<std::uint8_t> out(query, query + length);
  // The buffer was allocated by c-ares, so it is copied out and then freed through c-ares.
  ares_free_string(query);
  return out;
}

Result<DnsReply> parseReply(std::span<const std::uint8_t> message, RecordType type, std::uint16_t id) {
  constexpr std::size_t headerSize = 12;
  if (message.size() < headerSize) return fail("short DNS reply");
  // The id is big-endian in bytes 0 and 1; bit 0x80 of byte 2 is QR, set only on responses.
  const std::uint16_t replyId = static_cast<std::uint16_t>(message[0] << 8 | message[1]);
  const bool isResponse = (message[2] & 0x80) != 0;
  if (replyId != id || !isResponse) return fail("DNS reply does not answer the query");
  DnsReply reply;
  reply.truncated = (message[2] & 0x02) != 0;
  reply.rcode = message[3] & 0x0f;
  // A truncated or error reply comes back without addresses; the caller reads truncated or rcode
  // to choose what to do next.
  if (reply.truncated || reply.rcode != DnsReply::noError) return reply;

  hostent* host = nullptr;
  const int status = type == RecordType::a
                         ? ares_parse_a_reply(message.data(), static_cast<int>(message.size()), &host, nullptr, nullptr)
                         : ares_parse_aaaa_reply(message.data(), static_cast<int>(message.size()), &host, nullptr,
                                                 nullptr);
  // ENODATA means the name exists without records of this type: an empty list with rcode 0.
  if (status == ARES_ENODATA) return reply;
  if (status != ARES_SUCCESS) return fail(std::string("unreadable DNS reply: ") + ares_strerror(status));
  // h_addr_list ends with a null entry; each entry holds 4 or 16 bytes in network order.
  for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
    if (type == RecordType::a) {
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), *entry, bytes.size());
      reply.addresses.push_back(IpAddress::v4(bytes));
    } else {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), *entry, bytes.size());
      reply.addresses.push_back(IpAddress::v6(bytes));
    }
  }
  ares_free_hostent(host);
  return reply;
}

}  // namespace vorn::netstack
