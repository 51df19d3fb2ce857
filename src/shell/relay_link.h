#pragma once
// What the shell needs of the internet relay: whether one is configured, whether it is connected, and a pairing code.
// Until this build has a relay client, NoRelay answers as the program does without a relay.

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
};

class NoRelay final : public RelayLink {
 public:
  void start() override {}
  bool configured() const override { return false; }
  bool connected() const override { return false; }
  void pairingCode(CodeDone done) override { done(std::nullopt); }
};

}  // namespace kestrova
