#pragma once
// The watch key in the desktop's Secret Service (GNOME Keyring, KWallet...) through libsecret.

#include "platform/key_store.h"

namespace kestrova {

class SecretKeyStore : public KeyStore {
 public:
  // Reading fails (rather than finding nothing) while no Secret Service can be reached.
  Read read() override;
  bool write(const std::string& key) override;

  // True when a session bus is there and a Secret Service runs on it or can be started by it. Never starts a bus.
  static bool reachable();
};

}  // namespace kestrova
