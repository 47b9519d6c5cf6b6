// https origins: TLS made by the transport with a CA the test hands over.
#include "forward_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>

namespace vorn::http::testing {
namespace {

namespace ssl = asio::ssl;
namespace fs = std::filesystem;

// A CA and a certificate for origin.test signed by it, made with openssl.
class TestCertificates {
 public:
  TestCertificates() {
    char pattern[] = "/tmp/vorn-http-tls-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::string d = dir_.string();
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=vorn-test-ca 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout origin.key -out origin.csr "
        "-subj /CN=origin.test 2>/dev/null && "
        "printf 'subjectAltName=DNS:origin.test\\n' > ext && "
        "openssl x509 -req -in origin.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out origin.pem -days 2 "
        "-extfile ext 2>/dev/null";
    ok_ = std::system(script.c_str()) == 0;
  }
  ~TestCertificates() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // A server context presenting the origin.test certificate.
  ssl::context serverContext() const {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(path("origin.pem"));
    context.use_private_key_file(path("origin.key"), ssl::context::pem);
    return context;
  }

 private:
  fs::path dir_;
  bool ok_ = false;
};

TEST(ForwardingTls, FetchesHttpsOriginsAndRefusesTheWrongName) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  ssl::context serverContext = certs.serverContext();
  Origin origin([&serverContext](tcp::socket& socket) {
    ssl::stream<tcp::socket&> stream(socket, serverContext);
    ErrorCode ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      bhttp::read(stream, buffer, request, ec);
      if (ec) return;
      bhttp::response<bhttp::string_body> response{bhttp::status::ok, 11};
      response.body() = "secure " + std::string(request[bhttp::field::host]);
      response.prepare_payload();
      bhttp::write(stream, response, ec);
      if (ec) return;
    }
  });

  auto trust = std::make_shared<ssl::context>(ssl::context::tls_client);
  trust->load_verify_file(certs.path("ca.pem"));
  TransportOptions options;
  options.tls = trust;
  ProxyUnderTest proxy(options);
  std::string port = std::to_string(origin.port());

  for (int i = 0; i < 2; ++i) {
    auto r = fetch(proxy.port(), "GET https://origin.test:" + port + "/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), "secure origin.test:" + port);
  }
  EXPECT_EQ(origin.connections(), 1) << "the TLS connection is pooled";

  auto wrong = fetch(proxy.port(), "GET https://wrong.test:" + port + "/ HTTP/1.1\r\nHost: wrong.test\r\n\r\n");
  EXPECT_EQ(wrong.result_int(), 502u);
  EXPECT_TRUE(wrong.body().starts_with("vorn-net: TLS handshake with wrong.test failed: ")) << wrong.body();
  EXPECT_NE(wrong.body().find("hostname mismatch"), std::string::npos) << wrong.body();
}

TEST(ForwardingTls, DistrustsCertificatesOutsideTheSystemStore) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  ssl::context serverContext = certs.serverContext();
  Origin origin([&serverContext](tcp::socket& socket) {
    ssl::stream<tcp::socket&> stream(socket, serverContext);
    ErrorCode ec;
    stream.handshake(ssl::stream_base::server, ec);
  });
  ProxyUnderTest proxy;
  auto r = fetch(proxy.port(), "GET https://origin.test:" + std::to_string(origin.port()) +
                                   "/ HTTP/1.1\r\nHost: origin.test\r\n\r\n");
  EXPECT_EQ(r.result_int(), 502u);
  EXPECT_NE(r.body().find("certificate verify failed"), std::string::npos) << r.body();
}

}  // namespace
}  // namespace vorn::http::testing
