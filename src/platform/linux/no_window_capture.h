#pragma once
// Linux has no window of the DAW to capture: screen recording is never allowed, so colours are never sampled.

#include "platform/window_capture.h"

namespace kestrova {

class NoWindowCapture final : public WindowCapture {
 public:
  bool preflight() const override { return false; }
  bool request() override { return false; }
  std::optional<std::vector<Window>> onScreenWindows() override { return std::nullopt; }
  std::optional<Image> capture(const Window&, int, int) override { return std::nullopt; }
};

}  // namespace kestrova
