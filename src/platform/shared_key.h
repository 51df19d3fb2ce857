#pragma once
// The one credential of the watch link: 43 characters of URL-safe Base64 made from 32 random bytes.
// It is made once, kept in the key store and reused at every launch. It is never printed or logged.

#include "platform/key_store.h"
#include "platform/user_defaults.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrova {

class SharedKey {
 public:
  // Receives the one line a person sees when the key cannot be kept; the line never holds the key.
  using Notice = std::function<void(std::string_view line)>;

  SharedKey(KeyStore& store, UserDefaults& defaults, Notice notice = {});

  // Computed on first use (store, then a "relayKey" default of at least 32 characters, then a new key) and fixed
  // for the life of this object. Any thread may read it once it has been computed.
  const std::string& value();

  // 32 bytes of the secure random generator as URL-safe Base64 without padding. Empty if the generator fails.
  static std::string make();
  static constexpr std::size_t length = 43;
  // The shortest "relayKey" default that is taken over.
  static constexpr std::size_t shortestOlderKey = 32;

  // The program's key (`Relay::key`): the program's assembly installs one over the system key store and the
  // system defaults for this user; tests install their own so that nothing touches the real ones.
  static const std::string& key();
  static SharedKey& shared();
  static void install(SharedKey* key);

 private:
  void compute();

  KeyStore& store_;
  UserDefaults& defaults_;
  Notice notice_;
  std::once_flag once_;
  std::string value_;
};

}  // namespace kestrova
