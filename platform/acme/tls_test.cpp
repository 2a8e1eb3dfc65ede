/*
 * Runs TLS handshakes from a probing client against a responder that serves the context made by
 * NewServerContext, and checks what both ends saw. The fixture builds cache, manager, context and
 * responder in that order, each needing the one before. Every test calls start itself, since its
 * argument decides whether the cache holds certificates. The probe's result gives the client's
 * view, while the counters of the manager and the responder show how the server got there.
 */
#include "platform/acme/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "platform/acme/testing/certs.h"
#include "platform/acme/testing/pebble.h"
#include "platform/acme/testing/responder.h"

namespace acme {
namespace {

using testing::CertSpec;
using testing::Probe;
using testing::ProbeOptions;

// A manager whose ACME server is unreachable, a TLS context for it and a
// responder on a free port. With certificates, the cache holds an ECDSA
// and an RSA chain for hub.test issued by a test CA through an
// intermediate.
class TlsTest : public ::testing::Test {
 protected:
  void start(bool with_certificates) {
    auto cache = std::make_shared<MemoryCache>();
    if (with_certificates) {
      auto root = testing::Issue({.common_name = "test root", .ca = true});
      ASSERT_TRUE(root);
      // The root signs the intermediate, which signs the leaves. The root itself stays out of the
      // cache, so a client must be given root_pem_ to trust the chain and must receive the
      // intermediate from the server.
      auto mid = testing::Issue({.common_name = "test intermediate", .ca = true}, &*root);
      ASSERT_TRUE(mid);
      root_pem_ = root->cert_pem;
      // One leaf per key type under the cache's own key names: the plain host for ECDSA, "+rsa"
      // appended for RSA. An entry is the private key, then the leaf, then the intermediate.
      for (bool rsa : {false, true}) {
        auto leaf = testing::Issue({.common_name = "hub.test", .dns = {"hub.test"}, .rsa = rsa}, &*mid);
        ASSERT_TRUE(leaf);
        ASSERT_TRUE(cache->Put(rsa ? "hub.test+rsa" : "hub.test", leaf->key_pem + leaf->cert_pem + mid->cert_pem));
      }
    }
    // Nothing listens on this port, so fetching the ACME directory fails and a certificate can
    // come only from the cache. The lambda below copies dir, which ends with start.
    std::string dir = fmt::format("https://127.0.0.1:{}/dir", testing::ClosedPort());
    auto m = Manager::New({.host = "hub.test",
                           .env = [dir](std::string_view n) { return n == "HUB_ACME_DIRECTORY" ? dir : ""; },
                           .cache = cache});
    ASSERT_TRUE(m) << m.error().text();
    manager_ = std::move(*m);
    // The protocols of an HTTPS server.
    static constexpr std::string_view kProtocols[] = {"h2", "http/1.1"};
    auto ctx = NewServerContext(*manager_, kProtocols);
    ASSERT_TRUE(ctx) << ctx.error().text();
    ctx_ = *ctx;
    auto r = testing::TlsResponder::Start(ctx_);
    ASSERT_TRUE(r) << r.error().text();
    responder_ = std::move(*r);
  }
  // Takes things down in reverse order: the responder uses the context, and the manager must
  // outlive the context. ctx_ is still null when start stopped before making it.
  void TearDown() override {
    responder_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
    manager_.reset();
  }

  std::unique_ptr<Manager> manager_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<testing::TlsResponder> responder_;
  std::string root_pem_;
};

TEST_F(TlsTest, ChoosesCertificateAndProtocol) {
  start(true);
  struct Case {
    std::string name;
    ProbeOptions probe;
    std::string alpn;
    int key_type;
  };
  // In "our order wins" the client lists http/1.1 first and still gets h2, the first of
  // kProtocols. With nothing in common the handshake succeeds and the protocol stays empty.
  const Case cases[] = {
      {"h2 preferred", {.server_name = "hub.test", .alpn = {"h2", "http/1.1"}}, "h2", EVP_PKEY_EC},
      {"our order wins", {.server_name = "hub.test", .alpn = {"http/1.1", "h2"}}, "h2", EVP_PKEY_EC},
      {"http/1.1 only", {.server_name = "hub.test", .alpn = {"http/1.1"}}, "http/1.1", EVP_PKEY_EC},
      {"no ALPN", {.server_name = "hub.test"}, "", EVP_PKEY_EC},
      {"nothing in common", {.server_name = "hub.test", .alpn = {"spdy/3"}}, "", EVP_PKEY_EC},
      {"name in capitals with dot", {.server_name = "HUB.Test.", .alpn = {"h2"}}, "h2", EVP_PKEY_EC},
      {"TLS 1.2", {.server_name = "hub.test", .alpn = {"h2"}, .max_version = TLS1_2_VERSION}, "h2", EVP_PKEY_EC},
      {"no ECDSA, TLS 1.3", {.server_name = "hub.test", .alpn = {"h2"}, .rsa_only = true}, "h2", EVP_PKEY_RSA},
      {"no ECDSA, TLS 1.2",
       {.server_name = "hub.test", .alpn = {"h2"}, .rsa_only = true, .max_version = TLS1_2_VERSION},
       "h2",
       EVP_PKEY_RSA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeOptions o = c.probe;
    // The root is issued anew in start, so it cannot stand in the table and is added to a copy of
    // each case.
    o.trusted_root_pem = root_pem_;
    auto r = Probe(responder_->port(), o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.alpn, c.alpn);
    EXPECT_EQ(r.key_type, c.key_type);
    EXPECT_EQ(r.chain_length, 2);  // leaf and intermediate
  }
  ManagerStats st = manager_->stats();
  // Nine handshakes cost two cache reads, one for each key type; the later ones find the
  // certificate in memory. No attempt means that the ACME server was never asked.
  EXPECT_EQ(st.cache_hits, 2);
  EXPECT_EQ(st.attempts, 0);
}

TEST_F(TlsTest, RefusesOtherNamesWithoutAskingForACertificate) {
  start(true);
  struct Case {
    std::string name;
    ProbeOptions probe;
    unsigned long reason;
  };
  // The reasons are the alerts as the client sees them. A wrong, missing or malformed name gives
  // unrecognized_name; the last case has the right name and fails on its protocol instead, with
  // handshake_failure.
  const Case cases[] = {
      {"other host", {.server_name = "other.test", .alpn = {"h2"}}, SSL_R_TLSV1_UNRECOGNIZED_NAME},
      {"no server name", {.alpn = {"h2"}}, SSL_R_TLSV1_UNRECOGNIZED_NAME},
      {"invalid name", {.server_name = "hub_test", .alpn = {"h2"}}, SSL_R_TLSV1_UNRECOGNIZED_NAME},
      {"sub-domain", {.server_name = "www.hub.test"}, SSL_R_TLSV1_UNRECOGNIZED_NAME},
      {"acme-tls/1 without a challenge",
       {.server_name = "hub.test", .alpn = {"acme-tls/1"}},
       SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Probe(responder_->port(), c.probe);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, c.reason) << r.error;
  }
  // The client may see the alert before the responder has noted its own error, so the count is
  // waited for rather than read once.
  ASSERT_TRUE(testing::Eventually([&] { return responder_->stats().errors.size() == std::size(cases); }));
  auto st = responder_->stats();
  EXPECT_NE(st.errors[0].find("other.test"), std::string::npos) << st.errors[0];
  // A refused handshake must not even reach the cache, or strangers' names could set off lookups
  // and orders.
  EXPECT_EQ(manager_->stats().cache_hits, 0);
  EXPECT_EQ(manager_->stats().attempts, 0);
}

TEST_F(TlsTest, PausedHandshakesGoOnWithTheCertificate) {
  start(true);
  // The first handshakes find no certificate in memory; they pause while
  // the manager's thread reads it from the cache, and then complete.
  std::vector<std::thread> clients;
  // Sized before the threads start, so the elements never move. Each thread writes just the
  // element of its own copy of i and needs no lock; the joins below make the results readable
  // here.
  std::vector<testing::ProbeResult> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    clients.emplace_back([&, i] {
      results[i] = Probe(responder_->port(),
                         {.server_name = "hub.test", .alpn = {"h2"}, .trusted_root_pem = root_pem_});
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.error;
  // Four clients at once share a single cache read: handshakes that arrive during the load wait
  // for it instead of starting another.
  EXPECT_EQ(manager_->stats().cache_hits, 1);
  EXPECT_TRUE(testing::Eventually([&] { return responder_->stats().handshakes == 4; }));
}

TEST_F(TlsTest, HandshakeFailsWhenNoCertificateCanBeHad) {
  start(false);
  // The first round makes the manager try the unreachable directory. The second must fail from the
  // remembered failure, which leaves the attempt count at 1.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = Probe(responder_->port(), {.server_name = "hub.test", .alpn = {"h2"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, SSL_R_TLSV1_ALERT_INTERNAL_ERROR) << r.error;
  }
  EXPECT_EQ(manager_->stats().attempts, 1);  // the second failed at once
  ASSERT_TRUE(testing::Eventually([&] { return responder_->stats().errors.size() == 2; }));
  auto st = responder_->stats();
  // The client learns no more than internal_error; the cause, a failed directory request, shows up
  // in the responder's error text.
  EXPECT_NE(st.errors[0].find("acme: directory"), std::string::npos) << st.errors[0];
}

}  // namespace
}  // namespace acme
