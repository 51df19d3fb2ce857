/*
 * Puts snapshots, track selection and tempo changes on one serial queue, so a job sees the window
 * after the earlier jobs are done with it. Completions are posted to the main loop through the
 * lifetime guard and are not called on the worker. The fields that the loop reads are copied out
 * under mutex_.
 */
#include "reader/ax_logic_ax.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "reader/bars.h"

namespace kestrova {

// The clock's starting point is arbitrary, so just differences between two readings mean
// something; changes to the system time do not disturb them.
double AXLogicAX::steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

AXLogicAX::AXLogicAX(MainLoop& loop, Accessibility& platform, Clock clock)
    : loop_(loop), access_(platform), clock_(std::move(clock)) {}

AXLogicAX::~AXLogicAX() = default;

void AXLogicAX::read(Completion completion) {
  queue_.async([this, completion = std::move(completion)]() mutable {
    const double started = clock_();
    auto project = snapshot();
    {
      // Stored before the completion is posted, so a completion that asks for lastDuration() does
      // not get the time of an earlier read. The lock is released before posting.
      std::lock_guard lock(mutex_);
      lastDuration_ = clock_() - started;
    }
    if (!completion) return;
    loop_.post(lifetime_.guard([completion = std::move(completion), project = std::move(project)]() mutable {
      completion(std::move(project));
    }));
  });
}

double AXLogicAX::lastDuration() const {
  std::lock_guard lock(mutex_);
  return lastDuration_;
}

std::vector<std::string> AXLogicAX::phases() const {
  std::lock_guard lock(mutex_);
  return phases_;
}

LogicAX::Layout AXLogicAX::layout() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

void AXLogicAX::select(int track) {
  queue_.async([this, track] {
    auto window = access_.tracksWindow();
    if (!window) return;
    auto found = access_.find(*window, {"Tracks header"});
    auto header = found.find("Tracks header");
    if (header == found.end()) return;
    for (const auto& child : access_.children(header->second)) {
      // A child without a track number gives an empty optional, which differs from any int and is
      // passed over.
      if (trackNumber(access_.string(child, "AXDescription")) != track) continue;
      access_.platform.setAttributeValue(header->second, "AXSelectedChildren", ax::Elements{child});
      return;
    }
  });
}

// Each step moves the slider by 5, for at most 40 steps: -3 writes up to three times, each 5 below
// the value just read. The completion is posted even when steps is 0 or the slider cannot be read.
void AXLogicAX::nudgeTempo(int steps, std::function<void()> completion) {
  queue_.async([this, steps, completion = std::move(completion)]() mutable {
    if (steps != 0) {
      // In long long: the magnitude of the most negative int does not fit an int.
      const int count = static_cast<int>(std::min(std::llabs(static_cast<long long>(steps)), 40LL));
      const double increment = steps > 0 ? 5.0 : -5.0;
      // Checking stopping() lets shutdown cut a long run short.
      for (int i = 0; i < count && !queue_.stopping(); ++i) {
        auto slider = tempoSlider();
        if (!slider) break;
        // Read back every step: the DAW may clamp or round what was written.
        auto value = access_.number(*slider, "AXValue");
        if (!value || !std::isfinite(*value)) break;
        access_.platform.setAttributeValue(*slider, "AXValue", *value + increment);
      }
    }
    if (completion) loop_.post(lifetime_.guard(std::move(completion)));
  });
}

}  // namespace kestrova
