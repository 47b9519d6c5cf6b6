#include "relay/config.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <exception>
#include <optional>

#include "relay/config_escapes.hpp"
#include "relay/config_events.hpp"
#include "relay/config_wipe.hpp"

namespace vorn::relay {
namespace {

// Far beyond the four levels a configuration needs, and shallow enough that
// the parser's recursion stays small on any thread's stack.
constexpr std::size_t maxDepth = 512;

std::string describeSyntaxFault(const boost::json::error_code& ec) {
  if (ec == boost::json::error::incomplete) return "the document ends before its JSON value is complete";
  if (ec == boost::json::error::too_deep) return "the document nests deeper than " + std::to_string(maxDepth) + " levels";
  return "the document is not valid JSON (" + ec.message() + ")";
}

Result<Config> parse(std::string_view json) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  // Invalid UTF-8 is let through and replaced by the event handler.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<ConfigEvents> parser(options);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (ec) return fail(describeSyntaxFault(ec));
  if (used < json.size()) return fail("the document has more than white space after its JSON value");
  if (const auto& fault = parser.handler().typeFault()) return fail(*fault);
  return parser.handler().takeConfig();
}

}  // namespace

void Peer::wipeSecrets() { wipeText(PresharedKey); }

void Config::wipeSecrets() {
  wipeText(PrivateKey);
  wipeText(Password);
  for (auto& peer : Peers) peer.wipeSecrets();
}

Result<Config> decodeConfig(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\n\r") == std::string_view::npos) return fail("the document is empty");
  std::optional<std::string> rewritten;
  Result<Config> result;
  try {
    rewritten = replaceLoneSurrogateEscapes(bytes);
    result = parse(rewritten ? std::string_view(*rewritten) : bytes);
  } catch (const std::exception&) {
    // Allocation is the only thing that can throw here.
    result = fail("the document is too large to read into memory");
  }
  // The rewritten copy holds the password too.
  if (rewritten) wipeText(*rewritten);
  return result;
}

}  // namespace vorn::relay
