// Channel-strip operations whose machinery (the strip-map walk, the strip-job queue and the track and mixer
// commands built on it) comes with the channel-strips work. They keep their final signatures so the server's
// routes are wired already; until then they only log, or do nothing.

#include <string>

#include "controller/controller.h"

namespace kestrova {

void Controller::mapStrips() {
  // No walk yet: the strip map stays absent and the project's own track order is used.
}

void Controller::checkMap() {
  // Nothing to check without a strip map (only the walk builds one).
}

void Controller::withStrip(int, bool, std::optional<std::string>, std::function<void(int)>) {
  // No strip-job queue yet.
}

void Controller::track(int n, std::string_view word, std::optional<bool> on) {
  note("track " + std::to_string(n) + " " + std::string(word) + " on=" + (on ? (*on ? "1" : "0") : "-") +
       ": strip jobs not available yet");
}

void Controller::view(long long, long long) {}

void Controller::faderBy(double) {}

void Controller::faderToUnity() {}

void Controller::panBy(long long) {}

void Controller::panToCentre() {}

void Controller::automation(std::string_view) {}

void Controller::tempoBy(long long) {}

}  // namespace kestrova
