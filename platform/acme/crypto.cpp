/*
 * Builds the keys, signatures and DER or PEM texts of the exchange from OpenSSL objects, each held
 * in an owning pointer so that early returns release it. Two anonymous-namespace helpers, for the
 * common name and the subject alternative name, are shared by the certificate request and the
 * challenge certificate. The account key's path runs from its public coordinates to a JSON text,
 * then a digest, then a thumbprint. The functions keep no state of their own; what they share is
 * OpenSSL's per-thread error queue, which OpenSSLError turns into the text of a failure.
 */
#include "platform/acme/crypto.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "platform/base/encoding.h"

namespace acme {
namespace {

// The free function is a template argument, so the deleter has no data to store. F must return
// void, which is why BIO is paired with BIO_free_all and not BIO_free, which returns int.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BIOPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Free<X509_REQ, X509_REQ_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The bytes still belong to the BIO, so they are copied out before the caller's BIOPtr frees them.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// The BIO reads text in place without copying it, so the text must outlive the BIO. The result can
// be null, and both parsers check for that.
BIOPtr readBIO(std::string_view text) { return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The subjectAltName extension naming one DNS name.
base::Result<ExtPtr> dnsSAN(std::string_view host) {
  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // Until they are handed over below, name and ia5 have no owner, so this branch frees them by
  // hand; both free functions accept null.
  if (!names || !name || !ia5 || !ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size()))) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(ia5);
    return base::Fail(OpenSSLError("subject alternative name"));
  }
  // Ownership moves inward in two steps: name takes ia5, then names takes name. After that,
  // freeing names releases all three, and freeing either one by hand would be a double free.
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names.get(), name);
  // The extension gets its own DER encoding of the names, so names can be freed on return. The 0
  // marks it as not critical.
  ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!ext) return base::Fail(OpenSSLError("subject alternative name"));
  return ext;
}

// A name of 64 characters is added; one of 65 leaves the subject empty and still counts as
// success.
base::Result<void> setCommonName(X509_NAME* subject, std::string_view host) {
  if (host.size() > 64) return {};  // the common name is limited to 64 characters; the SAN carries the name
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.data()),
                                  static_cast<int>(host.size()), -1, 0)) {
    return base::Fail(OpenSSLError("common name"));
  }
  return {};
}

}  // namespace

base::Error OpenSSLError(std::string_view what) {
  std::string text(what);
  const char* sep = ": ";
  // Takes the oldest entry first and removes it, so a later failure does not report it again. Two
  // entries give "what: first; second"; an empty queue gives just what.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += sep;
    text += buf;
    sep = "; ";
  }
  return base::Error::New(std::move(text));
}

base::Result<PKey> NewECKey() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpenSSLError("generate ECDSA key"));
  return key;
}

base::Result<PKey> NewRSAKey(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return base::Fail(OpenSSLError("generate RSA key"));
  return key;
}

base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted in the text.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return base::Fail(OpenSSLError("encode private key"));
  }
  return bioText(bio.get());
}

base::Result<PKey> ParsePrivateKeyPEM(std::string_view pem) {
  BIOPtr bio = readBIO(pem);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return base::Fail(OpenSSLError("parse private key"));
  return key;
}

base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem) {
  BIOPtr bio = readBIO(pem);
  std::vector<X509Ptr> certs;
  // Each read continues where the last one stopped, so the certificates keep the order of the
  // text, leaf first if it was written that way.
  while (bio) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends on "no start line" at the end of the text; other errors are real.
  unsigned long e = ERR_peek_last_error();
  // Without this clearing, the normal end of the text would fail the check below. A damaged block
  // leaves a different reason, so the whole parse fails instead of returning a shortened chain.
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) ERR_clear_error();
  if (ERR_peek_error() != 0) return base::Fail(OpenSSLError("parse certificates"));
  if (certs.empty()) return base::Fail("parse certificates: no certificate found");
  return certs;
}

base::Result<std::string> CertificatePEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return base::Fail(OpenSSLError("encode certificate"));
  return bioText(bio.get());
}

// The bytes fb ff encode as "+/8=", which becomes "-_8" here.
std::string Base64URL(std::string_view data) {
  std::string s = base::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// This function hides OpenSSL's of the same name, so the call below needs its leading "::". The
// result is raw bytes, not hex, and may contain zero bytes.
std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

base::Result<std::string> ECPublicJWK(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // OpenSSL allocates each number because the pointer passed in is null. A key without these
  // parameters, such as an RSA key, leaves them null, which is caught below.
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  BNPtr bx(x), by(y);
  if (!bx || !by) return base::Fail(OpenSSLError("account key coordinates"));
  unsigned char xb[32], yb[32];
  // Coordinates are padded on the left to 32 bytes: one with a leading zero byte would otherwise
  // come out shorter and change the thumbprint. A number too large for 32 bytes fails here.
  if (BN_bn2binpad(bx.get(), xb, 32) != 32 || BN_bn2binpad(by.get(), yb, 32) != 32) {
    return base::Fail(OpenSSLError("account key coordinates"));
  }
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                     Base64URL(std::string_view(reinterpret_cast<char*>(xb), 32)),
                     Base64URL(std::string_view(reinterpret_cast<char*>(yb), 32)));
}

base::Result<std::string> JWKThumbprint(EVP_PKEY* key) {
  auto jwk = ECPublicJWK(key);
  if (!jwk) return base::Fail(jwk.error());
  return Base64URL(SHA256(*jwk));
}

base::Result<std::string> SignES256(EVP_PKEY* key, std::string_view data) {
  MDCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The call with a null buffer only asks for the largest size the DER signature can have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Fail(OpenSSLError("sign"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Fail(OpenSSLError("sign"));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The second call has set len to the real size, which can be less than the buffer's, so len is
  // used here and not der.size().
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return base::Fail(OpenSSLError("decode signature"));
  unsigned char raw[64];
  // DER drops leading zeros from r and s; padding restores them, so s starts at byte 32 whatever
  // the value of r.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return base::Fail(OpenSSLError("encode signature"));
  }
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

base::Result<std::string> NewCSR(EVP_PKEY* key, std::string_view host) {
  ReqPtr req(X509_REQ_new());
  if (!req || !X509_REQ_set_version(req.get(), 0) || !X509_REQ_set_pubkey(req.get(), key)) {
    return base::Fail(OpenSSLError("certificate request"));
  }
  if (auto r = setCommonName(X509_REQ_get_subject_name(req.get()), host); !r) return base::Fail(r.error());
  auto san = dnsSAN(host);
  if (!san) return base::Fail(san.error());
  // The stack only borrows the extension from san. Freeing the stack alone, not its elements,
  // leaves san as the one owner.
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, san->get());
  int ok = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);
  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (!ok || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return base::Fail(OpenSSLError("certificate request"));
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return base::Fail(OpenSSLError("certificate request"));
  std::string der(static_cast<size_t>(n), '\0');
  // i2d moves the pointer it is given past the bytes written, so it gets a copy and der keeps its
  // start.
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

base::Result<KeyAndCertificate> NewChallengeCertificate(std::string_view host, std::string_view key_authorization) {
  auto key = NewECKey();
  if (!key) return base::Fail(key.error());
  X509Ptr cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return base::Fail(OpenSSLError("challenge certificate"));
  // Clears the top bit, so a first byte of ff becomes 7f. DER integers are signed, and a set top
  // bit would cost an extra zero byte in front.
  serial[0] &= 0x7f;
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // Version 2 means X.509 v3, which extensions require. The validity starts an hour in the past,
  // so a peer whose clock is somewhat slow still accepts it, and ends seven days from now.
  if (!bn || !X509_set_version(cert.get(), 2) || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) || !X509_set_pubkey(cert.get(), key->get())) {
    return base::Fail(OpenSSLError("challenge certificate"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (auto r = setCommonName(name, host); !r) return base::Fail(r.error());
  // Issuer equal to subject makes the certificate self-issued; for a host over 64 characters both
  // are empty.
  X509_set_issuer_name(cert.get(), name);

  auto san = dnsSAN(host);
  if (!san) return base::Fail(san.error());
  // The extension's value is the DER of an OCTET STRING holding the digest.
  std::string digest = SHA256(key_authorization);
  OctPtr inner(ASN1_OCTET_STRING_new());
  if (!inner || !ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                                       static_cast<int>(digest.size()))) {
    return base::Fail(OpenSSLError("acmeIdentifier"));
  }
  unsigned char* der = nullptr;
  // The inner encoding is 34 bytes: tag 04, length 20 hex, then the 32 digest bytes. The outer
  // string carries those 34 bytes as the extension's value.
  int derLen = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  OctPtr outer(ASN1_OCTET_STRING_new());
  bool set = derLen > 0 && outer && ASN1_OCTET_STRING_set(outer.get(), der, derLen);
  // The outer string has its own copy by now, and freeing before the check covers the failure path
  // too.
  OPENSSL_free(der);
  ObjPtr oid(OBJ_txt2obj(kAcmeIdentifierOID, 1));
  if (!set || !oid) return base::Fail(OpenSSLError("acmeIdentifier"));
  ExtPtr ident(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, outer.get()));
  // X509_add_ext stores copies, so san and ident still free their own. The signature must follow
  // both additions, since it covers them.
  if (!ident || !X509_add_ext(cert.get(), san->get(), -1) || !X509_add_ext(cert.get(), ident.get(), -1) ||
      X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) {
    return base::Fail(OpenSSLError("challenge certificate"));
  }
  return KeyAndCertificate{std::move(*key), std::move(cert)};
}

}  // namespace acme
