/*
 * Builds a throwaway PKI in memory with OpenSSL: a self-signed authority, then a server and a
 * client certificate signed with the authority's key. Each certificate goes through the same
 * steps: new key, bare certificate, issuer name, extensions, signature. The authority has to be
 * complete first, because the other two take their issuer name and key identifier from it. Results
 * leave as PEM strings, so callers own no OpenSSL objects, and the authority's private key is
 * dropped on return. A failed key, extension or signature throws.
 */
#include "relay/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kestrova::test {

namespace {

// The free function is a template argument, so the deleter holds no state and each alias below
// frees with its own OpenSSL call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// `issuer` and `cert` feed the context from which OpenSSL works out "hash" (the key of `cert`) and
// "keyid" (the identifier already on `issuer`). Both must therefore have those parts set before
// the call.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

Cert newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

std::string pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied out before `bio` is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, so no passphrase is needed to load it.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates makeTestCertificates(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& addresses) {
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "Kestrova Test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the "keyid" extensions below, which copy this identifier.
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions; X509_sign returns 0
  // on failure.
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), dnsNames.empty() ? "server" : dnsNames.front(), 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string names;
  for (const auto& name : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (!names.empty()) addExtension(server.get(), ca.get(), NID_subject_alt_name, names);
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server");

  Key clientKey = newKey();
  Cert client = newCert(clientKey.get(), "client", 3);
  X509_set_issuer_name(client.get(), X509_get_subject_name(ca.get()));
  addExtension(client.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(client.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  addExtension(client.get(), ca.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(client.get(), caKey.get(), EVP_sha256()) > 0, "sign client");

  return TestCertificates{pem(ca.get()), pem(server.get()), pem(serverKey.get()), pem(client.get()),
                          pem(clientKey.get())};
}

}  // namespace kestrova::test
