// Real HTTP clients through the proxy: curl and Python's urllib.
#include "forward_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace vorn::http::testing {
namespace {

// Runs a shell command and returns its standard output; the command texts
// below hold only numbers and fixed words.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> piece;
  while (std::size_t n = std::fread(piece.data(), 1, piece.size(), pipe.get())) out.append(piece.data(), n);
  return out;
}

SimpleOrigin::Answer echoTarget() {
  return [](const bhttp::request<bhttp::string_body>& request) {
    bhttp::response<bhttp::string_body> r{bhttp::status::ok, 11};
    r.set(bhttp::field::content_type, "text/plain");
    r.body() = std::string(request.method_string()) + " " + std::string(request.target()) + " " + request.body();
    return r;
  };
}

TEST(ForwardingClients, CurlGetsAndPostsThroughTheProxy) {
  SimpleOrigin origin(echoTarget());
  ProxyUnderTest proxy;
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a?b=1";
  // --noproxy '' keeps proxy settings from the environment out of the test.
  std::string curl = "curl -sS --noproxy '' -x " + proxyUrl + " ";
  EXPECT_EQ(run(curl + "'" + url + "'"), "GET /a?b=1 ");
  EXPECT_EQ(run(curl + "--data-binary hello '" + url + "'"), "POST /a?b=1 hello");
  EXPECT_EQ(run(curl + "-o /dev/null -w '%{http_code}' ftp://127.0.0.1:1/x 2>/dev/null"), "502");
}

TEST(ForwardingClients, PythonUrllibGetsThroughTheProxy) {
  SimpleOrigin origin(echoTarget());
  ProxyUnderTest proxy;
  std::string script =
      "import urllib.request as u\n"
      "o = u.build_opener(u.ProxyHandler({'http': 'http://127.0.0.1:" + std::to_string(proxy.port()) + "'}))\n"
      "print(o.open('http://127.0.0.1:" + std::to_string(origin.port()) + "/p?q=1', data=b'x').read().decode(), end='')\n";
  EXPECT_EQ(run("python3 -c \"" + script + "\""), "POST /p?q=1 x");
}

}  // namespace
}  // namespace vorn::http::testing
