#pragma once
// The watch key, read on a thread of its own. A keyring that has to be created or unlocked first waits for a
// person to answer its prompt, which may be never; the loop goes on meanwhile, serving what needs no key, and
// Ctrl-C still ends the program.

#include "platform/main_loop.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

class KeyFetch {
 public:
  // Reads the key, however long that takes; called once, on its own thread.
  using Read = std::function<std::string()>;

  KeyFetch(MainLoop& loop, Read read);
  // A read still waiting is left to itself: its thread holds nothing of ours, and its answer goes nowhere.
  ~KeyFetch();
  KeyFetch(const KeyFetch&) = delete;
  KeyFetch& operator=(const KeyFetch&) = delete;

  // Starts the read (once).
  void start();
  // Whether the read has answered (loop thread). The key may then still be empty: none could be made.
  bool known() const { return known_; }
  // The key once known; empty before.
  const std::string& key() const { return key_; }
  // Runs `task` on the loop thread once the key is known: at once when it already is, else in the order given.
  void whenKnown(std::function<void()> task);
  // A new key took the old one's place (loop thread, once known).
  void replace(std::string key) { key_ = std::move(key); }

  // Waits up to `limit` for reads still running on their threads, of any KeyFetch; whether none is left. The
  // program asks before it ends: a read still inside the keyring or the crypto library when the process tears
  // those libraries down would crash it, so a read still waiting then means ending without that teardown.
  static bool readsFinished(std::chrono::milliseconds limit);

  // What a read returns when the store cannot be read at all (as against an empty store).
  static constexpr const char* unreadable = "\x01";

 private:
  struct Handover;
  void arrived(std::string key);

  MainLoop& loop_;
  Read read_;
  std::shared_ptr<Handover> handover_;
  bool known_ = false;
  std::string key_;
  std::vector<std::function<void()>> waiting_;
  Lifetime lifetime_;
};

}  // namespace kestrova
