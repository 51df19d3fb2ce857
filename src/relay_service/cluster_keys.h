#pragma once
// The keys of a cluster of nodes, all derived with HKDF from the one secret the operator gives every node: one
// seals messages on the bus, one seals values kept in Redis, one names pairing codes and addresses there. Whoever
// reads or writes Redis without the secret can neither read what is sealed nor make or alter anything a node
// will accept, and cannot test a guessed code against the names it sees.

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::relay_service {

class ClusterKeys {
 public:
  static constexpr std::size_t kMinimumSecret = 32;

  // Nothing, and a line for people, when the secret is too short or the keys cannot be derived.
  static std::optional<ClusterKeys> derive(std::string_view secret, std::string& error);

  // AES-256-GCM under the bus key; `bound` is authenticated with the text but not sent. Base64 of nonce,
  // ciphertext and tag; nothing when the random generator fails.
  std::optional<std::string> sealMessage(std::string_view bound, std::string_view text) const {
    return seal(bus_, bound, text);
  }
  std::optional<std::string> openMessage(std::string_view bound, std::string_view sealed) const {
    return open(bus_, bound, sealed);
  }
  // The same under the store key, bound to the name the value is kept under.
  std::optional<std::string> sealValue(std::string_view name, std::string_view text) const {
    return seal(store_, name, text);
  }
  std::optional<std::string> openValue(std::string_view name, std::string_view sealed) const {
    return open(store_, name, sealed);
  }
  // Lower-case hexadecimal HMAC-SHA256 of the text under the naming key.
  std::string name(std::string_view text) const;

 private:
  static std::optional<std::string> seal(const std::string& key, std::string_view bound, std::string_view text);
  static std::optional<std::string> open(const std::string& key, std::string_view bound, std::string_view sealed);

  std::string bus_;
  std::string store_;
  std::string naming_;
};

// Base64 (standard alphabet, padded), as the sealed forms are written.
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);

}  // namespace kestrova::relay_service
