/*
 * Makes certificates for tests with OpenSSL, either self-signed or signed by another Issued. Issue
 * creates a new key, fills in the fields and extensions, signs last, and returns key and
 * certificate both as objects and as PEM text.
 */
#include "platform/acme/testing/certs.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace acme::testing {
namespace {

base::Result<void> addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context gives OpenSSL the subject and issuer certificates, for extension values that are
  // derived from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return base::Fail(OpenSSLError("extension " + value));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) return base::Fail(OpenSSLError("extension " + value));
  return {};
}

}  // namespace

base::Result<Issued> Issue(const CertSpec& want, const Issued* issuer) {
  auto key = want.rsa ? NewRSAKey(2048) : NewECKey();
  if (!key) return base::Fail(key.error());
  X509Ptr cert(X509_new());
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial is encoded in at most 16 bytes, without a leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Version value 2 means X.509 v3, which extensions require. The times are cut to whole seconds.
  bool ok = cert && bn && X509_set_version(cert.get(), 2) &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), Clock::to_time_t(want.not_before)) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), Clock::to_time_t(want.not_after)) &&
            X509_set_pubkey(cert.get(), key->get());
  // The serial was copied into the certificate, so bn is freed on both paths; BN_free accepts
  // null.
  BN_free(bn);
  if (!ok) return base::Fail(OpenSSLError("test certificate"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(want.common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, and its own key signs it below.
  X509* signer = issuer ? issuer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  std::string san;
  for (const auto& d : want.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : want.ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  std::vector<std::pair<int, std::string>> exts;
  if (want.ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  } else {
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, "serverAuth"}};
  }
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : exts) {
    if (auto r = addExt(cert.get(), signer, nid, value); !r) return base::Fail(r.error());
  }
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key->get();
  // The signature covers every field and extension, so nothing in the certificate may change after
  // this.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) return base::Fail(OpenSSLError("sign test certificate"));

  auto key_pem = PrivateKeyPEM(key->get());
  if (!key_pem) return base::Fail(key_pem.error());
  auto cert_pem = CertificatePEM(cert.get());
  if (!cert_pem) return base::Fail(cert_pem.error());
  return Issued{std::move(*key), std::move(cert), std::move(*key_pem), std::move(*cert_pem)};
}

}  // namespace acme::testing
