/*
 * Logs each request and answers through the loop; a read's result and duration are fixed when
 * asked for, not when delivered.
 */
#include "reader/sim_logic_ax.h"

namespace kestrova {

void SimLogicAX::read(Completion completion) {
  ++reads;
  readTimes.push_back(loop_.now());
  std::optional<Project> result = standing;
  if (!queued.empty()) {
    result = std::move(queued.front());
    queued.pop_front();
  }
  const double took = duration;
  loop_.after(took, [this, alive = alive_, took, result = std::move(result), completion = std::move(completion)] {
    // The timer may outlive the reader, so the shared flag comes before any member.
    if (!*alive) return;
    lastDuration_ = took;
    if (completion) completion(result);
  });
}

void SimLogicAX::nudgeTempo(int steps, std::function<void()> completion) {
  nudges.push_back(steps);
  if (completion) loop_.post(std::move(completion));
}

}  // namespace kestrova
