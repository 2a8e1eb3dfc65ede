/*
 * Checks the ACME crypto helpers by decoding what they produce with OpenSSL and boost::json.
 * Signatures are turned back into DER, JWK coordinates into bytes, and requests and certificates
 * are examined as X509 structures. Base64URL is pinned by a table of its own, since the thumbprint
 * test uses it to build the expected value. ASSERT guards results that later lines depend on,
 * EXPECT the checks that can fail independently.
 */
#include "platform/acme/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>

#include "platform/base/encoding.h"

namespace acme {
namespace {

// Undoes the URL alphabet and restores the dropped padding before decoding: 43 characters, the
// length for 32 bytes, get one '='. A failed decode gives the 5-byte "<bad>", which the 32-byte
// size checks on the coordinates catch.
std::string fromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  auto r = base::Base64Decode(s);
  return r ? *r : "<bad>";
}

TEST(Base64URL, Table) {
  struct Case {
    std::string in, want;
  };
  // The last two inputs reach the two characters that differ from plain base64: fb ff splits into
  // the 6-bit values 62, 63 and 60, hence "-_8", with no padding.
  const Case cases[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
                        {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64URL(c.in), c.want);
  }
}

TEST(ES256, SignatureIsRawAndVerifies) {
  auto key = NewECKey();
  ASSERT_TRUE(key) << key.error().text();
  for (const std::string& data : std::vector<std::string>{"", "eyJhbGciOiJFUzI1NiJ9.e30", std::string(1000, 'x')}) {
    SCOPED_TRACE(data.size());
    auto sig = SignES256(key->get(), data);
    ASSERT_TRUE(sig) << sig.error().text();
    ASSERT_EQ(sig->size(), 64u);
    // Back to DER, then verify with the public key.
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The raw form is r then s, 32 bytes each. ECDSA_SIG_set0 takes ownership of both numbers, so
    // freeing the ECDSA_SIG frees them too.
    ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With der null, i2d_ECDSA_SIG allocates the buffer itself, which is why OPENSSL_free has to
    // release it below.
    int n = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key->get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, der, n, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
  }
}

TEST(JWK, NamesThePublicKeyAndHashesToTheThumbprint) {
  auto key = NewECKey();
  ASSERT_TRUE(key);
  auto jwk = ECPublicJWK(key->get());
  ASSERT_TRUE(jwk) << jwk.error().text();
  // The thumbprint hashes these exact bytes, so whitespace or another member order would change
  // it.
  EXPECT_EQ(jwk->find_first_of(" \n"), std::string::npos);
  auto v = boost::json::parse(*jwk).as_object();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(jwk->rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u) << *jwk;
  std::string x = fromBase64URL(std::string(v["x"].as_string()));
  std::string y = fromBase64URL(std::string(v["y"].as_string()));
  ASSERT_EQ(x.size(), 32u);
  ASSERT_EQ(y.size(), 32u);
  // The uncompressed point is 04 || x || y.
  unsigned char point[65];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(key->get(), "encoded-pub-key", point, sizeof point, &len), 1);
  ASSERT_EQ(len, 65u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(point) + 1, 32), x);
  // y starts at 1 + 32 = 33, after the 04 byte and x.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(point) + 33, 32), y);
  auto tp = JWKThumbprint(key->get());
  ASSERT_TRUE(tp);
  EXPECT_EQ(*tp, Base64URL(SHA256(*jwk)));
}

TEST(PEM, KeysAndCertificatesRoundTrip) {
  for (bool rsa : {false, true}) {
    SCOPED_TRACE(rsa ? "RSA" : "ECDSA");
    auto key = rsa ? NewRSAKey(2048) : NewECKey();
    ASSERT_TRUE(key);
    auto pem = PrivateKeyPEM(key->get());
    ASSERT_TRUE(pem);
    auto back = ParsePrivateKeyPEM("junk before\n" + *pem);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(EVP_PKEY_eq(key->get(), back->get()), 1);
  }
  EXPECT_FALSE(ParsePrivateKeyPEM("no key here"));
  EXPECT_FALSE(ParseCertificatesPEM("no certificate here"));
}

TEST(CSR, NamesTheHostAndIsSignedByTheKey) {
  auto key = NewECKey();
  ASSERT_TRUE(key);
  auto der = NewCSR(key->get(), "hub.test");
  ASSERT_TRUE(der) << der.error().text();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_X509_REQ advances the pointer it is given, so it gets the separate variable p.
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  // The extension stack is a fresh copy that the caller must free, apart from the request.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)), ASN1_STRING_length(n->d.dNSName)),
      "hub.test");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(ChallengeCertificate, CarriesTheDigestInACriticalAcmeIdentifier) {
  const std::string keyauth = "token123.thumbprint456";
  auto kc = NewChallengeCertificate("hub.test", keyauth);
  ASSERT_TRUE(kc) << kc.error().text();
  X509* cert = kc->cert.get();
  EXPECT_EQ(X509_verify(cert, kc->key.get()), 1);
  EXPECT_EQ(X509_check_host(cert, "hub.test", 8, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(cert, "other.test", 10, 0, nullptr), 1);

  ASN1_OBJECT* oid = OBJ_txt2obj(kAcmeIdentifierOID, 1);
  // Searching from -1 includes extension 0; a result below 0 means the extension is absent.
  int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
  // The value is a DER OCTET STRING: tag 04, length 20 hex for 32 bytes, then the raw SHA-256
  // digest.
  EXPECT_EQ(got, std::string("\x04\x20", 2) + SHA256(keyauth));
}

}  // namespace
}  // namespace acme
