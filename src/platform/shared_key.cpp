#include "platform/shared_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cassert>
#include <iostream>
#include <memory>

namespace kestrova {

namespace {

constexpr const char* olderKeyDefault = "relayKey";

SharedKey* installed = nullptr;

void sayOnStandardError(std::string_view line) { std::cerr << line << '\n' << std::flush; }

// A key this short could be guessed; it is treated as no key at all.
bool strongEnough(const std::string& key) { return key.size() >= SharedKey::shortestOlderKey; }

}  // namespace

SharedKey::SharedKey(KeyStore& store, UserDefaults& defaults, Notice notice)
    : store_(store), defaults_(defaults), notice_(notice ? std::move(notice) : Notice(sayOnStandardError)) {}

const std::string& SharedKey::value() {
  std::call_once(once_, [this] { compute(); });
  return value_;
}

void SharedKey::compute() {
  KeyStore::Read stored = store_.read();
  if (stored.status == KeyStore::Read::Status::found && strongEnough(stored.key)) {
    value_ = std::move(stored.key);
    return;
  }
  // When the store could not be read it may still hold the real key: a new one must not replace it there.
  const bool mayWrite = stored.status != KeyStore::Read::Status::failed;

  if (auto older = defaults_.string(olderKeyDefault); older && older->size() >= shortestOlderKey) {
    value_ = std::move(*older);
    // The default is dropped only once the key is safe in the store; until then it keeps the key across launches.
    if (mayWrite && store_.write(value_)) defaults_.remove(olderKeyDefault);
    return;
  }

  value_ = make();
  if (value_.empty()) {
    notice_("Kestrova Link: could not make a key for the watch; only this computer can use the watch link.");
    return;
  }
  if (!mayWrite) {
    notice_(
        "Kestrova Link: the saved watch key cannot be read now (is the keyring locked?); using a key for this run "
        "only, so a watch paired now has to pair again after Kestrova Link restarts.");
    return;
  }
  if (!store_.write(value_)) {
    notice_(
        "Kestrova Link: could not save the watch key; it works until Kestrova Link quits, then the watch has to "
        "pair again.");
  }
}

std::string SharedKey::make() {
  // OpenSSL's generator, seeded from the system's on every OS; when it cannot be seeded there is no key rather
  // than a weak one.
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    OPENSSL_cleanse(bytes, sizeof bytes);
    return {};
  }
  unsigned char encoded[4 * ((sizeof bytes + 2) / 3) + 1];
  int written = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  std::string key;
  key.reserve(length);
  for (int i = 0; i < written; ++i) {
    char c = static_cast<char>(encoded[i]);
    if (c == '+') {
      key += '-';
    } else if (c == '/') {
      key += '_';
    } else if (c != '=') {
      key += c;
    }
  }
  OPENSSL_cleanse(encoded, sizeof encoded);
  return key;
}

const std::string& SharedKey::key() { return shared().value(); }

SharedKey& SharedKey::shared() {
  assert(installed && "SharedKey::install must run first");
  return *installed;
}

void SharedKey::install(SharedKey* key) { installed = key; }

}  // namespace kestrova
