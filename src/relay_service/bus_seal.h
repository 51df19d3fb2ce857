#pragma once
// Replies cross the bus between nodes sealed, so that what a computer answers (the shared key itself, in a
// pairing reply) is never readable in Redis, its logs or on the wire to it. Each node makes an X25519 key pair at
// start and names its public key in what it publishes; two nodes seal with AES-256-GCM under a key derived from
// their X25519 agreement. This keeps out whoever can only read the bus; whoever can write to it can already
// send requests to every computer, which is why the link to Redis itself must be trusted (a password).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::relay_service {

class BusSeal {
 public:
  BusSeal();
  ~BusSeal();
  BusSeal(const BusSeal&) = delete;
  BusSeal& operator=(const BusSeal&) = delete;

  // This node's public key, Base64.
  const std::string& publicKey() const { return public_; }
  // The text sealed for the node whose public key is given (Base64 of nonce, ciphertext and tag); nothing when
  // that key is not a key.
  std::optional<std::string> seal(std::string_view peerPublicKey, std::string_view text);
  // The text a node with that public key sealed for us; nothing when it was not (or was altered).
  std::optional<std::string> open(std::string_view peerPublicKey, std::string_view sealed);

 private:
  const std::string* sharedKey(std::string_view peerPublicKey);

  struct Key;
  std::unique_ptr<Key> key_;
  std::string public_;
  std::map<std::string, std::string, std::less<>> shared_;  // peer public key -> AES key
};

}  // namespace kestrova::relay_service
