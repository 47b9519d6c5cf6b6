/*
 * Checks that decodeConfig turns well-formed documents into the expected Config under the reading
 * rules: keys matched by simple case folding, unknown members skipped, later duplicates overriding
 * earlier ones, null leaving a value as it was, full 64-bit integers and repaired strings. Each
 * Accepted row pairs a document with the Config it must produce, and one test walks the table,
 * comparing field by field through expectSameConfig. A second test decodes the typical document,
 * wipes its secrets and expects only the private key, the password and each peer's preshared key
 * to be emptied.
 */
#include <gtest/gtest.h>

#include "config_expect.hpp"
#include "relay/config.hpp"

namespace vorn::relay {
namespace {

// One row of the table; label goes into SCOPED_TRACE so a failing row is named, and expected is a
// whole Config whose unnamed fields keep their defaults.
struct Accepted {
  const char* label;
  std::string_view document;
  Config expected;
};

// Sets every top-level field and both peer shapes: one peer with a preshared key and keepalive,
// one with a bracketed IPv6 endpoint and two allowed prefixes.
const std::string_view typicalDocument = R"({
  "name": "office",
  "privateKey": "cHZloqW8KA3xKOwgxNXpmhC3CK6tXUcbiCKrasL2USW=",
  "addresses": ["10.8.0.2/32", "fd00::2"],
  "dns": ["10.8.0.1"],
  "mtu": 1380,
  "peers": [
    {"publicKey": "cHVibGljLWtleS1wdWJsaWMta2V5LXB1YmxpYy1rMQ==", "presharedKey": "cHJlc2hhcmVkLWtleS1wcmVzaGFyZWQta2V5LXByZTE=",
     "endpoint": "vpn.example.net:51820", "allowedIPs": ["10.8.0.0/24"], "keepalive": 15},
    {"publicKey": "cHVibGljLWtleS1wdWJsaWMta2V5LXB1YmxpYy1rMg==", "endpoint": "[2001:db8::1]:51820",
     "allowedIPs": ["192.168.50.0/24", "fd00::/64"]}
  ],
  "password": "correct-horse-battery",
  "idleSeconds": 600
})";

// Must match typicalDocument field for field; the second peer keeps PresharedKey and Keepalive at
// their defaults because the document leaves them out.
Config typicalConfig() {
  return {
      .Name = "office",
      .PrivateKey = "cHZloqW8KA3xKOwgxNXpmhC3CK6tXUcbiCKrasL2USW=",
      .Addresses = {"10.8.0.2/32", "fd00::2"},
      .DNS = {"10.8.0.1"},
      .MTU = 1380,
      .Peers = {{.PublicKey = "cHVibGljLWtleS1wdWJsaWMta2V5LXB1YmxpYy1rMQ==",
                 .PresharedKey = "cHJlc2hhcmVkLWtleS1wcmVzaGFyZWQta2V5LXByZTE=",
                 .Endpoint = "vpn.example.net:51820",
                 .AllowedIPs = {"10.8.0.0/24"},
                 .Keepalive = 15},
                {.PublicKey = "cHVibGljLWtleS1wdWJsaWMta2V5LXB1YmxpYy1rMg==",
                 .Endpoint = "[2001:db8::1]:51820",
                 .AllowedIPs = {"192.168.50.0/24", "fd00::/64"}}},
      .Password = "correct-horse-battery",
      .IdleSeconds = 600,
  };
}

// A later list decodes over the earlier one position by position and takes the later length. For
// "later peers decode over earlier peers", peer 1 keeps PublicKey A and AllowedIPs x and gains
// endpoint c:3 and keepalive 9, while peer B is dropped because the later list has one element.
// For "null element keeps the earlier element", [null,"c",null] over ["a","b"] gives a, c, and an
// empty third string since nothing stood there before.
const Accepted acceptedDocuments[] = {
    {"typical document", typicalDocument, typicalConfig()},
    {"null is the empty configuration", "null", {}},
    {"null between white space", " \t\r\n null \n", {}},
    {"empty object", "{}", {}},
    {"empty arrays are empty lists", R"({"addresses":[],"dns":[],"peers":[]})", {}},

    // Key matching.
    {"capitalised key", R"({"Password":"p"})", {.Password = "p"}},
    {"upper-case keys", R"({"PRIVATEKEY":"k","IDLESECONDS":7,"DNS":["d"]})",
     {.PrivateKey = "k", .DNS = {"d"}, .IdleSeconds = 7}},
    {"underscore is a character of its own", R"({"pass_word":"p","private-key":"k"})", {}},
    {"Kelvin sign folds to k", R"({"peers":[{"\u212Aeepalive":5,"public\u212Aey":"P"}]})",
     {.Peers = {{.PublicKey = "P", .Keepalive = 5}}}},
    {"raw Kelvin sign folds to k", "{\"peers\":[{\"\xE2\x84\xAA" "eepalive\":5}]}", {.Peers = {{.Keepalive = 5}}}},
    {"long s folds to s", R"({"pa\u017F\u017Fword":"p","addre\u017F\u017Fe\u017F":["a"]})",
     {.Addresses = {"a"}, .Password = "p"}},
    {"dotted capital I is not i under simple folding", R"({"\u0130dleSeconds":5})", {}},
    {"dotless i is not i", R"({"\u0131dleSeconds":5})", {}},
    {"escaped key", R"({"p\u0061ssword":"p"})", {.Password = "p"}},
    {"peer keys are not config keys", R"({"publicKey":"P","peers":[{"name":"n","mtu":1}]})", {.Peers = {{}}}},

    // Unknown members, whatever their well-formed value.
    {"unknown members are skipped",
     R"({"comment":{"a":[1,-2.5e-3,{"b":null}],"c":"x\u0000"},"x":[true,false,1e400],"y":"\ud800","name":"n"})",
     {.Name = "n"}},
    {"unknown members inside a peer", R"({"peers":[{"comment":["x",{}],"endpoint":"e:1"}]})",
     {.Peers = {{.Endpoint = "e:1"}}}},
    {"deep unknown member", R"({"x":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],"mtu":1})",
     {.MTU = 1}},

    // Duplicates and null.
    {"later password wins", R"({"password":"first","password":"second"})", {.Password = "second"}},
    {"later key spelling wins", R"({"password":"first","PASSWORD":"second"})", {.Password = "second"}},
    {"later integer wins", R"({"mtu":1,"mtu":2})", {.MTU = 2}},
    {"null mtu leaves zero", R"({"mtu":null})", {}},
    {"null leaves an earlier string", R"({"name":"n","name":null})", {.Name = "n"}},
    {"null leaves an earlier integer", R"({"mtu":1400,"mtu":null})", {.MTU = 1400}},
    {"null empties a list", R"({"dns":["a"],"dns":null,"peers":[{}],"peers":null})", {}},
    {"later string list replaces", R"({"dns":["a","b"],"dns":["c"]})", {.DNS = {"c"}}},
    {"null element keeps the earlier element", R"({"dns":["a","b"],"dns":[null,"c",null]})", {.DNS = {"a", "c", ""}}},
    {"later peers decode over earlier peers",
     R"({"peers":[{"publicKey":"A","endpoint":"a:1","allowedIPs":["x"]},{"publicKey":"B"}],
         "peers":[{"endpoint":"c:3","keepalive":9}]})",
     {.Peers = {{.PublicKey = "A", .Endpoint = "c:3", .AllowedIPs = {"x"}, .Keepalive = 9}}}},
    {"longer later peers add peers",
     R"({"peers":[{"publicKey":"A"}],"peers":[null,{"publicKey":"B"}]})",
     {.Peers = {{.PublicKey = "A"}, {.PublicKey = "B"}}}},
    {"peer list inside a peer merges per position",
     R"({"peers":[{"allowedIPs":["a","b"],"presharedKey":"S"}],"peers":[{"allowedIPs":["c"]}]})",
     {.Peers = {{.PresharedKey = "S", .AllowedIPs = {"c"}}}}},

    // Integers.
    {"integer limits", R"({"mtu":-9223372036854775808,"idleSeconds":9223372036854775807})",
     {.MTU = INT64_MIN, .IdleSeconds = INT64_MAX}},
    {"negative zero is zero", R"({"mtu":-0})", {}},
    {"negative idle seconds are kept", R"({"idleSeconds":-5})", {.IdleSeconds = -5}},

    // Strings.
    {"escapes are decoded", R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u8A2D\ud83d\ude00"})",
     {.Name = "\"\\/\b\f\n\r\t\xC3\xA9\xE8\xA8\xAD\xF0\x9F\x98\x80"}},
    {"escaped backslash before u is not an escape", R"({"name":"\\ud800"})", {.Name = "\\ud800"}},
    {"lone surrogate escapes become U+FFFD", R"({"name":"\ud800|\udc00|\ud800\ud800|\ud83d"})",
     {.Name = "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD"}},
    {"invalid UTF-8 becomes U+FFFD per sequence", "{\"name\":\"a\xFF" "b\xE2\x82" "c\xED\xA0\x80\"}",
     {.Name = "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
    {"invalid UTF-8 in an unknown key", "{\"\xC0\x80\":1,\"pass\xFFword\":\"p\",\"name\":\"n\"}", {.Name = "n"}},
    {"six three-byte characters make 18 bytes", R"({"password":"合言葉合言葉"})",
     {.Password = "\xE5\x90\x88\xE8\xA8\x80\xE8\x91\x89\xE5\x90\x88\xE8\xA8\x80\xE8\x91\x89"}},
};

// Null, an empty object and empty arrays all compare equal to a default Config, so defaults are
// what omitted fields are checked against.
TEST(DecodeConfig, AcceptsDocumentsByTheReadingRules) {
  for (const auto& c : acceptedDocuments) {
    SCOPED_TRACE(c.label);
    const auto decoded = decodeConfig(c.document);
    // ASSERT stops the whole loop at the first row that fails to decode, printing the decoder's
    // fault text under that row's label.
    ASSERT_TRUE(decoded) << decoded.error().text;
    expectSameConfig(*decoded, c.expected);
  }
}

// Nothing outside the three kinds of secret may change when they are wiped.
TEST(DecodeConfig, WipeSecretsClearsOnlyTheSecrets) {
  auto decoded = decodeConfig(typicalDocument);
  ASSERT_TRUE(decoded);
  decoded->wipeSecrets();
  // Built by clearing the same secrets in typicalConfig, so a secret left in place, or any other
  // field altered by wipeSecrets, fails the comparison.
  Config expected = typicalConfig();
  expected.PrivateKey.clear();
  expected.Password.clear();
  for (auto& peer : expected.Peers) peer.PresharedKey.clear();
  expectSameConfig(*decoded, expected);
}

}  // namespace
}  // namespace vorn::relay
