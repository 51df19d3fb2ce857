/*
 * Records each question so that a test can answer it by hand, even after the panel closes.
 */
#include "sim/sim_pairing_question.h"

namespace kestrova {

void SimPairingPanel::show(PairQuestion question) {
  shownWatches.push_back(question.watch);
  question_ = std::move(question);
  showing_ = true;
}

void SimPairingPanel::close() {
  showing_ = false;
  ++closes;
}

void SimPairingPanel::press(bool allow) {
  // The callback is copied first, so one that shows a new question does not replace itself
  // mid-call.
  if (auto answer = question_.answer) answer(allow);
}

}  // namespace kestrova
