#pragma once
// The watch key in the desktop's Secret Service (GNOME Keyring, KWallet...) through libsecret.

#include "platform/key_store.h"

namespace kestrova {

class SecretKeyStore : public KeyStore {
 public:
  explicit SecretKeyStore(KeyItem item = KeyItem::watch) : item_(item) {}
  // Without a reachable Secret Service the store is absent, or, when a key was kept there before, reading fails.
  Read read() override;
  bool write(const std::string& key) override;

  // True when a session bus is there and a Secret Service runs on it or can be started by it. Never starts a bus.
  static bool reachable();

 private:
  KeyItem item_;
};

}  // namespace kestrova
