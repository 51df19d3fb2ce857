#pragma once
// Pictures of other applications' windows: whether the user lets this program record the screen, which
// windows are on screen, and one still image of a single window. The colour sampler is its only user; it
// calls everything but the permission check off the loop thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

class WindowCapture {
 public:
  // Screen points, origin top-left, the same space the accessibility layer reports frames in.
  struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Frame&) const = default;
  };
  struct Window {
    std::uint32_t id = 0;
    std::string bundleID;              // of the owning application; empty when it has none
    std::optional<std::string> title;  // absent when the window has no title
    Frame frame;
  };
  // One still image: 4 bytes per pixel, red, green, blue, alpha with the colour premultiplied by alpha, rows
  // from the top down, `bytesPerRow` bytes apart (at least 4 * width).
  struct Image {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
  };

  virtual ~WindowCapture() = default;

  // Whether screen recording is allowed for this program; never asks the user.
  virtual bool preflight() const = 0;
  // Same answer, but lets the system ask the user when not allowed yet.
  virtual bool request() = 0;
  // The windows now on screen, desktop windows included; nothing when the list cannot be had.
  virtual std::optional<std::vector<Window>> onScreenWindows() = 0;
  // One image of `window` alone, `width` x `height` pixels (one pixel per point when given the frame's size),
  // without the cursor; nothing on failure.
  virtual std::optional<Image> capture(const Window& window, int width, int height) = 0;
};

}  // namespace kestrova
