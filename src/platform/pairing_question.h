#pragma once
// The question a person answers before a watch is given the key. At most one question is open: a new one answers
// the open one with false, 60 seconds without an answer is false, and every question is answered exactly once.

#include "platform/main_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrova {

// Who asks to pair: what they call themselves, what kind of device they are, where they ask from, and the code
// their own screen shows, so that the person can tell their device from a stranger's.
struct PairAsker {
  enum class Kind { watch, browser };
  std::string name;
  Kind kind = Kind::watch;
  std::string address;  // "192.168.1.23"; empty when it came through the relay
  std::string code;     // empty when the asker shows none
};

// What the person is asked.
struct PairQuestion {
  std::string watch;  // the name the asker gave for itself, made safe to show
  std::string mac;    // this computer's name
  PairAsker::Kind kind = PairAsker::Kind::watch;
  std::string address;
  std::string code;
  // True for "Allow", false for "Don't Allow". Calls after the question has ended do nothing.
  std::function<void(bool)> answer;
  // Whether a key or click may answer yet: not in the first moments, when one meant for another window may still
  // come.
  std::function<bool()> takesKeys;

  // The words, the same in a window and on a terminal: the question, where it comes from, and what to check.
  std::string headline() const;
  std::string origin() const;
  std::string hint() const;
};

// Puts one question in front of a person: a window, a terminal, or a test.
class PairingPanel {
 public:
  virtual ~PairingPanel() = default;
  // Called on the loop thread. The panel calls question.answer on the loop thread when the person decides; a panel
  // that cannot ask anybody may call it with false at once.
  virtual void show(PairQuestion question) = 0;
  // The shown question has ended (answered, replaced or timed out); take it away. Loop thread.
  virtual void close() = 0;
};

class PairingQuestion {
 public:
  using Done = std::function<void(bool)>;
  static constexpr double timeLimit = 60.0;
  // Keys pressed this soon after the question appears were meant for something else.
  static constexpr double keyDelay = 0.5;
  // Watch names are shown at most this long (in characters), with an ellipsis after.
  static constexpr std::size_t longestName = 200;

  PairingQuestion(MainLoop& loop, std::unique_ptr<PairingPanel> panel, std::string mac = computerName());
  // An open question is answered false.
  ~PairingQuestion();
  PairingQuestion(const PairingQuestion&) = delete;
  PairingQuestion& operator=(const PairingQuestion&) = delete;

  // Answers any open question with false, then asks about `asker`; `done` gets the answer exactly once.
  void askToPair(PairAsker asker, Done done);
  // A watch that gave only its name.
  void askToPair(std::string watch, Done done) {
    askToPair(PairAsker{std::move(watch), PairAsker::Kind::watch, {}, {}}, std::move(done));
  }
  // Ends the open question with `ok`; nothing when no question is open.
  void finish(bool ok);
  bool asking() const { return static_cast<bool>(done_); }

  // The name people know this computer by, or "Mac" when it has none.
  static std::string computerName();
  // A name the watch sent, as it may be shown: valid UTF-8, control characters, line breaks and direction
  // overrides replaced, length limited.
  static std::string printableName(const std::string& text);

  // The program's question, installed by the program's assembly (a window, or the controlling terminal).
  static PairingQuestion& shared();
  static void install(PairingQuestion* question);

 private:
  void answer(std::uint64_t id, bool ok);

  MainLoop& loop_;
  std::unique_ptr<PairingPanel> panel_;
  std::string mac_;
  Done done_;
  std::uint64_t current_ = 0;  // id of the latest question; ids only grow
  double shownAt_ = 0;
  Lifetime lifetime_;
};

}  // namespace kestrova
