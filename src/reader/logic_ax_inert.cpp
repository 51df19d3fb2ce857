/*
 * Gives every read an empty result and performs no tempo nudge, yet posts both completions through
 * the loop.
 */
#include "platform/main_loop.h"
#include "reader/logic_ax.h"

namespace kestrova {

void InertLogicAX::read(Completion completion) {
  if (!completion) return;
  loop_.post([completion = std::move(completion)] { completion(std::nullopt); });
}

void InertLogicAX::nudgeTempo(int, std::function<void()> completion) {
  if (!completion) return;
  loop_.post(std::move(completion));
}

}  // namespace kestrova
