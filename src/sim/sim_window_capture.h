#pragma once
// Simulated windows on a simulated screen. Each window is a canvas of painted boxes (a fill, an optional
// outline, an optional text label) on a background, rendered into an image when captured. Permission and
// failures are switches. Safe to change from the loop while a capture runs on another thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_capture.h"

namespace kestrova {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
  // "RRGGBB", upper-case, no "#".
  std::string hex() const;
  // Six hexadecimal digits; nothing otherwise.
  static std::optional<Rgb> fromHex(const std::string& text);
};

struct Canvas {
  struct Box {
    WindowCapture::Frame frame;  // window points, (0, 0) at the window's top-left corner
    Rgb fill;
    std::optional<Rgb> outline;  // drawn 2 points wide just inside the frame
    std::string label;           // blocky text from the top-left corner, clipped to the box
    Rgb labelColour;
  };
  Rgb background;
  std::vector<Box> boxes;  // painted in order, later ones on top
};

class SimWindowCapture final : public WindowCapture {
 public:
  bool preflight() const override { return allowed_; }
  bool request() override {
    ++requests_;
    return allowed_;
  }
  std::optional<std::vector<Window>> onScreenWindows() override;
  std::optional<Image> capture(const Window& window, int width, int height) override;

  void setAllowed(bool allowed) { allowed_ = allowed; }
  // Puts a window on screen, or replaces the one with the same id.
  void show(Window window, Canvas canvas);
  void hide(std::uint32_t id);
  void failListing(bool fail) { failListing_ = fail; }
  void failCapture(bool fail) { failCapture_ = fail; }
  // Extra bytes at the end of each captured row, as some capture systems leave.
  void setRowPadding(std::size_t bytes) { rowPadding_ = bytes; }

  int requests() const { return requests_; }
  int captures() const { return captures_; }

  // The image a capture of this canvas at this size gives.
  static Image render(const Canvas& canvas, const Frame& frame, int width, int height, std::size_t rowPadding = 0);

 private:
  struct Shown {
    Window window;
    Canvas canvas;
  };
  mutable std::mutex mutex_;
  std::vector<Shown> windows_;
  std::atomic<bool> allowed_ = false;
  std::atomic<bool> failListing_ = false;
  std::atomic<bool> failCapture_ = false;
  std::atomic<std::size_t> rowPadding_ = 0;
  std::atomic<int> requests_ = 0;
  std::atomic<int> captures_ = 0;
};

}  // namespace kestrova
