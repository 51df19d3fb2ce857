#pragma once
// A pairing panel that tests answer by hand.

#include "platform/pairing_question.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

class SimPairingPanel : public PairingPanel {
 public:
  void show(PairQuestion question) override;
  void close() override;

  bool showing() const { return showing_; }
  // The question on screen (the last one shown).
  const PairQuestion& question() const { return question_; }
  // Presses "Allow" (true) or "Don't Allow" (false) on the question on screen, or on the last one shown.
  void press(bool allow);

  std::vector<std::string> shownWatches;  // every question shown, in order
  int closes = 0;

 private:
  PairQuestion question_;
  bool showing_ = false;
};

}  // namespace kestrova
