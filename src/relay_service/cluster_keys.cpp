/*
 * Turns the cluster secret into three keys and uses them to seal, open and name what nodes share.
 * Derivation comes first, since the other methods need its keys. Sealing encrypts with AES-GCM and
 * writes the result as Base64; opening reverses that and gives text back only once the tag has
 * matched. Names are keyed hashes, so nodes with the same secret arrive at the same name, while
 * sealing the same text twice gives different output because of the random nonce.
 */
#include "relay_service/cluster_keys.h"

#include "relay_service/names.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace kestrova::relay_service {

namespace {

// AES-256 reads exactly this many bytes from the key pointer, without being told a length.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<std::string> hkdf(std::string_view secret, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  static constexpr char kSalt[] = "kestrova-relay cluster";
  // These are writable copies because the OSSL_PARAM constructors take non-const pointers; they
  // must outlive the derive call, as the parameters only point at them.
  char digest[] = "SHA256";
  std::string secretCopy(secret);
  std::string infoCopy(info);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secretCopy.data(), secretCopy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt), sizeof kSalt - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoCopy.data(), infoCopy.size()),
      OSSL_PARAM_construct_end()};
  std::string key(kKeyBytes, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1)
    return std::nullopt;
  return key;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string base64(std::string_view data) {
  // Three bytes become four characters, rounded up: 40 bytes give 56. EVP_EncodeBlock also writes
  // a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  // Empty text is refused although base64() of nothing is empty; sealed data always has at least a
  // nonce and a tag.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // EVP counts padding as data
  out.resize(size);
  return out;
}

std::optional<ClusterKeys> ClusterKeys::derive(std::string_view secret, std::string& error) {
  if (secret.size() < kMinimumSecret) {
    error = "the cluster secret must be at least " + std::to_string(kMinimumSecret) +
            " characters (make one with: openssl rand -base64 48)";
    return std::nullopt;
  }
  ClusterKeys keys;
  // The labels are what keep the three keys apart. Changing one, or the salt, gives a different
  // key: nodes still on the old one no longer understand this node, and values already stored no
  // longer open.
  auto bus = hkdf(secret, "bus messages v1");
  auto store = hkdf(secret, "stored values v1");
  auto naming = hkdf(secret, "names v1");
  if (!bus || !store || !naming) {
    error = "cannot derive keys from the cluster secret (OpenSSL has no HKDF)";
    return std::nullopt;
  }
  keys.bus_ = std::move(*bus);
  keys.store_ = std::move(*store);
  keys.naming_ = std::move(*naming);
  return keys;
}

// No randomness enters here, so a name can be computed again to look something up. SHA-256 gives
// 32 bytes.
std::string ClusterKeys::name(std::string_view text) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), naming_.data(), static_cast<int>(naming_.size()), bytes(text), text.size(), digest, &length);
  return hexOf(digest, length);
}

std::optional<std::string> ClusterKeys::seal(const std::string& key, std::string_view bound, std::string_view text) {
  // The layout is nonce, ciphertext, tag. GCM adds no padding, so 5 bytes of text make 12 + 5 + 16
  // = 33 bytes, or 44 characters of Base64.
  std::vector<unsigned char> out(kNonceBytes + text.size() + kTagBytes);
  // A nonce that is not random could repeat under the same key: then nothing is sent at all.
  if (RAND_bytes(out.data(), kNonceBytes) != 1) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order matters: `bound` goes in first, with a null output so that it is authenticated and
  // not encrypted, then the text, and the tag can be fetched only after the final call. The second
  // update sets n to the text's length, which the final call uses as its offset.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(bound), static_cast<int>(bound.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &n, bytes(text), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + text.size()) != 1)
    return std::nullopt;
  return base64(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// The caller must pass the same `bound` as when sealing. Bad Base64, a short input, another key,
// another `bound` and altered bytes all give nothing, without telling which it was.
std::optional<std::string> ClusterKeys::open(const std::string& key, std::string_view bound, std::string_view sealed) {
  const auto raw = unbase64(sealed);
  // Exactly 28 bytes is valid: it is a sealed empty text.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const unsigned char* in = bytes(*raw);
  const std::size_t size = raw->size() - kNonceBytes - kTagBytes;
  std::string text(size, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  unsigned char tag[kTagBytes];
  std::copy(in + kNonceBytes + size, in + kNonceBytes + size + kTagBytes, tag);
  // The decrypted bytes are already in `text` before the tag has been checked. DecryptFinal makes
  // that check, so nothing may use or return them before it succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(bound), static_cast<int>(bound.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, in + kNonceBytes, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &n) != 1)
    return std::nullopt;
  return text;
}

}  // namespace kestrova::relay_service
