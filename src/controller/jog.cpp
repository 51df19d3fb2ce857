// Moving the song position bar by bar with the jog wheel while watching the time display. One detent is one
// bar. Far from the target the engine steps blind; close to it, it waits for the display to show each step,
// so it neither overshoots nor stalls on a display that lags.

#include <algorithm>
#include <cstdlib>

#include "controller/controller.h"
#include "surface/mcu.h"

namespace kestrova {

namespace {

constexpr int kMaxPasses = 600;
constexpr long long kFarSteps = 9;  // from this distance on, steps go out without waiting for the display
// Far beyond any song; keeps target arithmetic away from overflow whatever the watch sends.
constexpr long long kMaxBars = 1'000'000'000;

long long clampBars(long long n) { return std::clamp(n, -kMaxBars, kMaxBars); }

}  // namespace

void Controller::jog(long long bars) {
  if (bars == 0 || !mcu.online) return;
  const auto shown = displayPos();
  if (!shown) return;
  bars = clampBars(bars);
  if (!jogTarget) {
    const long long current = lineBar(*shown, true).bar;
    startJog(std::max(1LL, clampBars(current + bars)));
  } else {
    // Repeated jogs add up; the running engine picks up the new target.
    jogTarget = std::max(1LL, clampBars(*jogTarget + bars));
    jogTicks = 0;
    jogSettled = 0;
  }
}

void Controller::locate(long long bar) {
  if (!mcu.online || recording()) return;
  startJog(std::max(1LL, clampBars(bar)));
}

void Controller::go(long long bar, std::function<void()> then) {
  if (then) jogArrived.push_back(std::move(then));
  startJog(std::max(1LL, clampBars(bar)));
}

void Controller::startJog(long long target) {
  const bool idle = !jogTarget;
  jogTarget = target;
  jogTicks = 0;
  jogSettled = 0;
  if (idle) jogTick();
}

void Controller::jogTick() {
  const auto shown = displayPos();
  if (!jogTarget || !shown || jogTicks >= kMaxPasses || !mcu.online) {
    jogFinished();
    return;
  }
  ++jogTicks;

  const double now = loop.now();
  if (jogWaitFor) {
    if (*jogWaitFor == BarBeat{shown->bar, shown->beat} && now - jogWaitSince < 0.5) {
      after(0.015, [this] { jogTick(); });
      return;
    }
    jogWaitFor.reset();
  }

  const auto [bar, onLine] = lineBar(*shown, true);
  const long long d = *jogTarget - bar;
  if (d != 0 || !onLine) {
    jogSettled = 0;
    // Inside the target bar (d == 0, off the line) a step back lands on its bar line.
    mcu.jogStep(d > 0);
    if (std::llabs(d) < kFarSteps) {
      jogWaitFor = BarBeat{shown->bar, shown->beat};
      jogWaitSince = now;
      after(0.015, [this] { jogTick(); });
    } else {
      after(0.03, [this] { jogTick(); });
    }
    return;
  }

  // On the target bar line: look once more before calling it done, in case the display was still moving.
  ++jogSettled;
  if (jogSettled >= 2) {
    jogFinished();
  } else {
    after(0.06, [this] { jogTick(); });
  }
}

void Controller::jogFinished() {
  jogTarget.reset();
  jogWaitFor.reset();
  auto arrived = std::move(jogArrived);
  jogArrived.clear();
  for (auto& action : arrived) action();
}

}  // namespace kestrova
