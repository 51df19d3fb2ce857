/*
 * Paints canvases into in-memory images of four bytes per pixel and keeps the list of windows that
 * can be captured. show() and hide() edit that list under the mutex; capture() finds a window in
 * it by id and hands its canvas to render(), which paints the background, then each box with its
 * outline and label. All painting ends in Target::fill, which does the clipping, so the code above
 * it may pass coordinates outside the image.
 */
#include "sim/sim_window_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kestrova {

namespace {

struct Target {
  WindowCapture::Image& image;

  // Paints x0 up to but not including x1, and y0 likewise to y1. Coordinates are signed so that a
  // box starting left of or above the image is cut at 0 instead of wrapping round.
  void fill(long long x0, long long y0, long long x1, long long y1, Rgb c) {
    x0 = std::max(x0, 0LL);
    y0 = std::max(y0, 0LL);
    x1 = std::min(x1, static_cast<long long>(image.width));
    y1 = std::min(y1, static_cast<long long>(image.height));
    for (long long y = y0; y < y1; ++y) {
      // Rows are stepped by bytesPerRow, not by 4 * width, because padding may follow the pixels.
      std::uint8_t* p = image.bytes.data() + static_cast<std::size_t>(y) * image.bytesPerRow + 4 * x0;
      for (long long x = x0; x < x1; ++x, p += 4) {
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
        p[3] = 255;
      }
    }
  }
};

// A 5 x 7 pattern per character: not a font, but text-like strokes in the label colour.
bool glyphBit(unsigned char c, int column, int row) {
  // The product wraps at 32 bits, which gives each character a fixed pattern. Both outer columns
  // use bits 0 to 6, one per row, with row 6 set regardless so that no character comes out blank.
  // The inner columns use bits 7, 10 and 13, each repeated on rows 0, 3 and 6.
  const std::uint32_t h = (static_cast<std::uint32_t>(c) * 2654435761u) >> 3;
  if (column == 0 || column == 4) return ((h >> row) & 1) != 0 || row == 6;
  return ((h >> (7 + 3 * (column - 1) + row % 3)) & 1) != 0 && row % 3 == 0;
}

}  // namespace

std::string Rgb::hex() const {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", r, g, b);
  return text;
}

std::optional<Rgb> Rgb::fromHex(const std::string& text) {
  if (text.size() != 6) return std::nullopt;
  std::uint8_t channels[3];
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = text[static_cast<std::size_t>(2 * i + j)];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return std::nullopt;
      }
      // The first digit ends up in the high half: "3A" gives 3, then 3 * 16 + 10 = 58.
      value = value * 16 + digit;
    }
    channels[i] = static_cast<std::uint8_t>(value);
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

std::optional<std::vector<WindowCapture::Window>> SimWindowCapture::onScreenWindows() {
  if (failListing_) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::vector<Window> list;
  for (const auto& shown : windows_) list.push_back(shown.window);
  return list;
}

std::optional<WindowCapture::Image> SimWindowCapture::capture(const Window& window, int width, int height) {
  // Counted before the checks, so refused and failed captures are included.
  ++captures_;
  if (failCapture_ || width <= 0 || height <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& shown : windows_) {
    // The stored frame sets the scale, not the one in the caller's window, which may date from an
    // earlier listing.
    if (shown.window.id == window.id) return render(shown.canvas, shown.window.frame, width, height, rowPadding_);
  }
  return std::nullopt;  // the window has gone
}

void SimWindowCapture::show(Window window, Canvas canvas) {
  std::lock_guard lock(mutex_);
  for (auto& shown : windows_) {
    if (shown.window.id == window.id) {
      // Replaced in place, so the window keeps its position in the listing.
      shown = {std::move(window), std::move(canvas)};
      return;
    }
  }
  windows_.push_back({std::move(window), std::move(canvas)});
}

void SimWindowCapture::hide(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [id](const Shown& s) { return s.window.id == id; });
}

WindowCapture::Image SimWindowCapture::render(const Canvas& canvas, const Frame& frame, int width, int height,
                                              std::size_t rowPadding) {
  Image image;
  image.width = width;
  image.height = height;
  image.bytesPerRow = 4 * static_cast<std::size_t>(width) + rowPadding;
  // Zeroed first; the fills never reach the padding, so it stays zero.
  image.bytes.assign(image.bytesPerRow * static_cast<std::size_t>(height), 0);
  Target target{image};
  target.fill(0, 0, width, height, canvas.background);

  // Points to pixels: one to one when captured at the frame's size.
  const double sx = frame.width > 0 ? width / frame.width : 1, sy = frame.height > 0 ? height / frame.height : 1;
  for (const auto& box : canvas.boxes) {
    // Both edges are floored separately, so boxes that share an edge in points share it in pixels,
    // with no gap or overlap. At a scale of 1.5, x 3 and width 5 give pixels 4 up to 12.
    const auto x0 = static_cast<long long>(std::floor(box.frame.x * sx));
    const auto y0 = static_cast<long long>(std::floor(box.frame.y * sy));
    const auto x1 = static_cast<long long>(std::floor((box.frame.x + box.frame.width) * sx));
    const auto y1 = static_cast<long long>(std::floor((box.frame.y + box.frame.height) * sy));
    target.fill(x0, y0, x1, y1, box.fill);
    if (box.outline) {
      const Rgb o = *box.outline;
      target.fill(x0, y0, x1, y0 + 2, o);
      target.fill(x0, y1 - 2, x1, y1, o);
      target.fill(x0, y0, x0 + 2, y1, o);
      target.fill(x1 - 2, y0, x1, y1, o);
    }
    long long cx = x0 + 3;
    const long long cy = y0 + 3;
    for (unsigned char c : box.label) {
      // Characters are 5 pixels wide with a 1 pixel gap and are dropped whole at the right edge,
      // while rows are cut at the bottom. A box from 0 to 20 has room for three, at 3, 9 and 15.
      if (cx + 5 > x1) break;
      if (c != ' ') {
        for (int column = 0; column < 5; ++column) {
          for (int row = 0; row < 7 && cy + row < y1; ++row) {
            if (glyphBit(c, column, row))
              target.fill(cx + column, cy + row, cx + column + 1, cy + row + 1, box.labelColour);
          }
        }
      }
      cx += 6;
    }
  }
  return image;
}

}  // namespace kestrova
