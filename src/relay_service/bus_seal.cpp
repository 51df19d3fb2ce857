#include "relay_service/bus_seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace kestrova::relay_service {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMaxPeers = 1024;  // nodes whose agreement is kept; a bus with more is a bus gone wrong

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // EVP counts padding as data
  out.resize(size);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

struct BusSeal::Key {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

BusSeal::BusSeal() : key_(std::make_unique<Key>()) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_keygen(ctx.get(), &pkey) == 1) key_->pkey.reset(pkey);
  unsigned char raw[kKeyBytes];
  std::size_t length = sizeof raw;
  if (key_->pkey && EVP_PKEY_get_raw_public_key(key_->pkey.get(), raw, &length) == 1) public_ = base64(raw, length);
}

BusSeal::~BusSeal() = default;

const std::string* BusSeal::sharedKey(std::string_view peerPublicKey) {
  if (const auto found = shared_.find(peerPublicKey); found != shared_.end()) return &found->second;
  const auto raw = unbase64(peerPublicKey);
  if (!raw || raw->size() != kKeyBytes || !key_->pkey) return nullptr;
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
  unsigned char secret[kKeyBytes];
  std::size_t length = sizeof secret;
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret, &length) != 1)
    return nullptr;
  // The AES key: SHA-256 of a label, the agreement, and both public keys in a fixed order.
  const std::string& a = public_;
  const std::string b(peerPublicKey);
  std::string material = "kestrova-relay bus v1";
  material.append(reinterpret_cast<const char*>(secret), length);
  material += a < b ? a + b : b + a;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(material.data(), material.size(), digest, &digestLength, EVP_sha256(), nullptr);
  if (shared_.size() >= kMaxPeers) shared_.clear();
  return &shared_.emplace(b, std::string(reinterpret_cast<const char*>(digest), kKeyBytes)).first->second;
}

std::optional<std::string> BusSeal::seal(std::string_view peerPublicKey, std::string_view text) {
  const std::string* key = sharedKey(peerPublicKey);
  if (!key) return std::nullopt;
  std::vector<unsigned char> out(kNonceBytes + text.size() + kTagBytes);
  RAND_bytes(out.data(), kNonceBytes);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &n, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + text.size()) != 1)
    return std::nullopt;
  return base64(out.data(), out.size());
}

std::optional<std::string> BusSeal::open(std::string_view peerPublicKey, std::string_view sealed) {
  const std::string* key = sharedKey(peerPublicKey);
  const auto raw = unbase64(sealed);
  if (!key || !raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t size = raw->size() - kNonceBytes - kTagBytes;
  std::string text(size, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes + kNonceBytes, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<unsigned char*>(bytes + kNonceBytes + size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &n) != 1)
    return std::nullopt;
  return text;
}

}  // namespace kestrova::relay_service
