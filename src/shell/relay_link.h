#pragma once
// What the shell needs of the internet relay: whether one is configured, whether it is connected, and a pairing code.

#include "relay/relay.h"
#include "shell/key_fetch.h"

#include <functional>
#include <optional>
#include <string>

namespace kestrova {

class RelayLink {
 public:
  using CodeDone = std::function<void(std::optional<std::string> code)>;

  virtual ~RelayLink() = default;
  virtual void start() = 0;
  // A relay address is configured.
  virtual bool configured() const = 0;
  virtual bool connected() const = 0;
  // Asks the relay for a pairing code; `done` runs on the loop thread, with nothing when no code came.
  virtual void pairingCode(CodeDone done) = 0;
  // The browser remote on the relay (see Relay::pageLink); empty without a relay.
  virtual std::string pageLink(bool /*withKey*/) const { return {}; }
};

// The program's relay client. A refused address counts as none ("Wi-Fi only"). The relay's channel is named by the
// key, so with a `key` that is still being read it starts once the key is known, and a code asked for before then
// does not come.
class RelayClientLink final : public RelayLink {
 public:
  explicit RelayClientLink(Relay& relay, KeyFetch* key = nullptr) : relay_(relay), key_(key) {}
  void start() override {
    if (!key_) return relay_.start();
    key_->whenKnown([this] { relay_.start(); });
  }
  bool configured() const override { return relay_.state() != Relay::State::off; }
  bool connected() const override { return relay_.state() == Relay::State::online; }
  std::string pageLink(bool withKey) const override {
    return relay_.state() == Relay::State::off ? std::string() : relay_.pageLink(withKey);
  }
  void pairingCode(CodeDone done) override {
    if (key_ && !key_->known()) return done(std::nullopt);
    relay_.pairingCode(std::move(done));
  }

 private:
  Relay& relay_;
  KeyFetch* key_;
};

}  // namespace kestrova
