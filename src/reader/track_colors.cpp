#include "reader/track_colors.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kestrova {

namespace {

TrackColors* installed = nullptr;

// Edges of a rectangle whatever the sign of its size, as the window system reads them.
struct Edges {
  double left, top, right, bottom;
};

Edges edges(const LogicAX::Rect& r) {
  return {std::min(r.x, r.x + r.width), std::min(r.y, r.y + r.height), std::max(r.x, r.x + r.width),
          std::max(r.y, r.y + r.height)};
}

LogicAX::Rect moved(const LogicAX::Rect& r, double dx, double dy) { return {r.x + dx, r.y + dy, r.width, r.height}; }

// The common part of two rectangles; nothing when they do not overlap.
std::optional<LogicAX::Rect> intersection(const LogicAX::Rect& a, const LogicAX::Rect& b) {
  const Edges ea = edges(a), eb = edges(b);
  const double left = std::max(ea.left, eb.left), right = std::min(ea.right, eb.right);
  const double top = std::max(ea.top, eb.top), bottom = std::min(ea.bottom, eb.bottom);
  if (!(left <= right && top <= bottom)) return std::nullopt;
  return LogicAX::Rect{left, top, right - left, bottom - top};
}

// A coordinate as a whole pixel index, fraction dropped; far-away values are held where the cast is defined.
long long whole(double v) { return static_cast<long long>(std::clamp(v, -1e12, 1e12)); }

// The largest minimum channel with which a pixel of this maximum channel still counts as coloured:
// hi >= 70 and (hi - lo) / hi >= 0.35, evaluated once per hi in the same floating point as the rule.
const std::array<int, 256>& loLimits() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    for (int hi = 0; hi < 256; ++hi) {
      t[hi] = -1;
      if (hi < 70) continue;
      for (int lo = 0; lo <= hi; ++lo) {
        if (static_cast<double>(hi - lo) / static_cast<double>(hi) >= 0.35) t[hi] = lo;
      }
    }
    return t;
  }();
  return table;
}

// Vote counts per 12-bit bucket, reused between rectangles: only the buckets a rectangle touched are cleared.
struct Buckets {
  struct Bucket {
    std::uint32_t n = 0, r = 0, g = 0, b = 0;
  };
  std::array<Bucket, 4096> bucket{};
  std::vector<std::uint16_t> touched;
};

std::string hex(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X%02X%02X", unsigned{r}, unsigned{g}, unsigned{b});
  return text;
}

}  // namespace

std::optional<TrackColors::Pixels> TrackColors::Pixels::from(WindowCapture::Image image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  const std::size_t row = 4 * static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  if (image.bytesPerRow < row) return std::nullopt;
  // The last row needs only its own pixels, not the full stride.
  if (height > 1 && image.bytesPerRow > (SIZE_MAX - row) / (height - 1)) return std::nullopt;
  if (image.bytes.size() < image.bytesPerRow * (height - 1) + row) return std::nullopt;

  Pixels pixels;
  pixels.width = image.width;
  pixels.height = image.height;
  // Rows close up in place: a second window-sized buffer would double the sampler's memory for a moment.
  pixels.bytes = std::move(image.bytes);
  if (image.bytesPerRow != row) {
    std::uint8_t* data = pixels.bytes.data();
    for (std::size_t y = 1; y < height; ++y) std::memmove(data + y * row, data + y * image.bytesPerRow, row);
  }
  pixels.bytes.resize(row * height);
  return pixels;
}

std::optional<std::string> TrackColors::Pixels::dominant(const Rect& in) const {
  const Edges e = edges(in);
  if (std::isnan(e.left) || std::isnan(e.top) || std::isnan(e.right) || std::isnan(e.bottom)) return std::nullopt;
  const long long x0 = std::max(whole(e.left), 0LL), x1 = std::min(whole(e.right), static_cast<long long>(width));
  const long long y0 = std::max(whole(e.top), 0LL), y1 = std::min(whole(e.bottom), static_cast<long long>(height));
  if (x0 >= x1 || y0 >= y1) return std::nullopt;

  const double area = static_cast<double>((x1 - x0) * (y1 - y0));
  long long step = static_cast<long long>(std::sqrt(area / 1600));
  if (step < 2) step = 1;

  static thread_local Buckets scratch;
  Buckets& buckets = scratch;
  const auto& limits = loLimits();
  // Windows are mostly flat fills: runs of one pixel value are counted first and voted once per run. The
  // value includes alpha, so a run may break where the colour does not; that only costs a vote.
  std::uint32_t runValue = 0;
  const std::uint8_t* runPixel = nullptr;
  std::uint32_t run = 0;
  const auto vote = [&] {
    if (run == 0) return;
    const unsigned r = runPixel[0], g = runPixel[1], b = runPixel[2];
    const unsigned hi = std::max({r, g, b}), lo = std::min({r, g, b});
    if (static_cast<int>(lo) > limits[hi]) return;
    const auto index = static_cast<std::uint16_t>((r >> 4) << 8 | (g >> 4) << 4 | (b >> 4));
    auto& bucket = buckets.bucket[index];
    if (bucket.n == 0) buckets.touched.push_back(index);
    bucket.n += run;
    bucket.r += run * r;
    bucket.g += run * g;
    bucket.b += run * b;
  };
  const std::uint8_t* data = bytes.data();
  const std::size_t stride = 4 * static_cast<std::size_t>(step);
  const auto rowStart = [&](long long y) {
    return data + 4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x0));
  };
  // Rows of a capture lie a page or more apart, too far for the hardware to guess: ask for the rows ahead.
  const std::size_t span = 4 * static_cast<std::size_t>(x1 - x0), hop = std::max<std::size_t>(64, stride);
  const auto prefetchRow = [&](long long y) {
    if (y >= y1) return;
    const std::uint8_t* row = rowStart(y);
    for (std::size_t offset = 0; offset < span; offset += hop) __builtin_prefetch(row + offset);
  };
  prefetchRow(y0);
  prefetchRow(y0 + step);
  for (long long y = y0; y < y1; y += step) {
    prefetchRow(y + 2 * step);
    const std::uint8_t* p = rowStart(y);
    long long x = x0;
    while (x < x1) {
      if (step == 1 && run > 0) {
        // Inside a run, four pixels at a time.
        const std::uint64_t pair = std::uint64_t{runValue} * 0x0000000100000001ULL;
        while (x + 4 <= x1) {
          std::uint64_t a, b;
          std::memcpy(&a, p, 8);
          std::memcpy(&b, p + 8, 8);
          if (((a ^ pair) | (b ^ pair)) != 0) break;
          run += 4;
          x += 4;
          p += 16;
        }
        if (x >= x1) break;
      }
      std::uint32_t value;
      std::memcpy(&value, p, 4);
      if (value == runValue && run > 0) {
        ++run;
      } else {
        vote();
        runValue = value;
        runPixel = p;
        run = 1;
      }
      x += step;
      p += stride;
    }
  }
  vote();
  const long long columns = (x1 - x0 + step - 1) / step, rows = (y1 - y0 + step - 1) / step;
  const long long sampled = columns * rows;

  const Buckets::Bucket* winner = nullptr;
  for (auto index : buckets.touched) {
    const auto& bucket = buckets.bucket[index];
    if (!winner || bucket.n > winner->n) winner = &bucket;
  }
  std::optional<std::string> colour;
  if (winner && winner->n >= 6 && static_cast<double>(winner->n) >= 0.06 * static_cast<double>(sampled)) {
    colour = hex(static_cast<std::uint8_t>(winner->r / winner->n), static_cast<std::uint8_t>(winner->g / winner->n),
                 static_cast<std::uint8_t>(winner->b / winner->n));
  }
  for (auto index : buckets.touched) buckets.bucket[index] = {};
  buckets.touched.clear();
  return colour;
}

TrackColors::TrackColors(MainLoop& loop, WindowCapture& capture, BackgroundWork& background)
    : loop_(loop), capture_(capture), background_(background) {}

TrackColors& TrackColors::shared() {
  assert(installed && "TrackColors::install must run first");
  return *installed;
}

void TrackColors::install(TrackColors* colors) { installed = colors; }

std::string TrackColors::regionKey(int track, double start) {
  // std::round takes halves away from zero.
  const double ticks = std::round(start * 960);
  if (std::abs(ticks) < 1e15 && !(ticks == 0 && std::signbit(ticks))) {
    // The common case without the cost of printing a floating-point number.
    return std::to_string(track) + "@" + std::to_string(static_cast<long long>(ticks)) + ".0";
  }
  char text[400];  // room for the largest double written out in full
  std::snprintf(text, sizeof text, "%d@%.1f", track, ticks);
  return text;
}

std::optional<TrackColors::Sample> TrackColors::sample(WindowCapture& capture, const LogicAX::Layout& layout) {
  const auto windows = capture.onScreenWindows();
  if (!windows) return std::nullopt;
  const auto window = std::find_if(windows->begin(), windows->end(), [&](const WindowCapture::Window& w) {
    return w.bundleID == kLogicBundleID && w.title.value_or("") == layout.title;
  });
  if (window == windows->end()) return std::nullopt;

  // Broken geometry: nothing to capture, and nothing it would give could be placed.
  const auto& frame = window->frame;
  if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) || !std::isfinite(frame.height))
    return std::nullopt;
  const long long width = whole(frame.width), height = whole(frame.height);
  if (width <= 0 || height <= 0 || width > 1'000'000 || height > 1'000'000) return std::nullopt;
  auto image = capture.capture(*window, static_cast<int>(width), static_cast<int>(height));
  if (!image) return std::nullopt;
  const auto pixels = Pixels::from(std::move(*image));
  if (!pixels) return std::nullopt;

  // Window coordinates: (0, 0) is the window's top-left corner, one pixel per point.
  const double dx = -window->frame.x, dy = -window->frame.y;
  const Rect contents = moved(layout.contents, dx, dy);
  Sample result;
  for (const auto& region : layout.regions) {
    const auto inside = intersection(moved(region.frame, dx, dy), contents);
    if (!inside) continue;
    // Keep clear of the frame's edge, where selection outlines and borders are drawn.
    const Rect inner{inside->x + 2, inside->y + 2, inside->width - 4, inside->height - 4};
    if (!(inner.width >= 6 && inner.height >= 6)) continue;
    if (auto colour = pixels->dominant(inner)) result.regions[regionKey(region.track, region.start)] = *colour;
  }
  for (const auto& [track, square] : layout.icons) {
    if (auto colour = pixels->dominant(moved(square, dx, dy))) result.icons[track] = *colour;
  }
  return result;
}

void TrackColors::apply(Project& project) const {
  for (auto& track : project.tracks) {
    const auto found = tracks.find(track.n);
    track.color = found == tracks.end() ? std::string() : found->second;
  }
  for (auto& region : project.regions) {
    const auto found = regions.find(regionKey(region.track, region.start));
    region.color = found == regions.end() ? std::string() : found->second;
  }
}

void TrackColors::look(const LogicAX::Layout& at, std::function<void()> completion) {
  if (at.title != title_) {
    if (title_) {
      tracks.clear();
      regions.clear();
    }
    title_ = at.title;
  }
  if (!capture_.preflight() || busy_ || loop_.now() - lastLook_ <= kInterval) return;
  if (at.regions.empty() && at.icons.empty()) return;
  busy_ = true;
  lastLook_ = loop_.now();
  background_.start([&capture = capture_, &loop = loop_, layout = at,
                     done = lifetime_.guard([this, completion = std::move(completion)](
                                                const LogicAX::Layout& layout, const std::optional<Sample>& result) {
                       merge(layout, result, completion);
                     })]() mutable {
    auto result = sample(capture, layout);
    loop.post([done = std::move(done), layout = std::move(layout), result = std::move(result)]() mutable {
      done(layout, result);
    });
  });
}

void TrackColors::merge(const LogicAX::Layout& layout, const std::optional<Sample>& result,
                        const std::function<void()>& completion) {
  busy_ = false;
  if (!result || layout.title != title_) return;  // nothing, or measured in the project before
  auto newTracks = tracks;
  auto newRegions = regions;
  for (const auto& [key, colour] : result->regions) newRegions[key] = colour;

  // Tracks in the order the layout first names them; each gets the colour most of its regions show, else its
  // icon's colour, else keeps what it had.
  std::vector<int> numbers;
  for (const auto& region : layout.regions) numbers.push_back(region.track);
  for (const auto& [track, square] : layout.icons) numbers.push_back(track);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (int track : numbers) {
    std::vector<std::pair<std::string, int>> counts;  // in the order first found
    for (const auto& region : layout.regions) {
      if (region.track != track) continue;
      const auto found = result->regions.find(regionKey(region.track, region.start));
      if (found == result->regions.end()) continue;
      auto counted =
          std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == found->second; });
      if (counted == counts.end()) {
        counts.emplace_back(found->second, 1);
      } else {
        ++counted->second;
      }
    }
    if (!counts.empty()) {
      // Among equally frequent colours the first one found wins.
      const auto best = std::max_element(counts.begin(), counts.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
      newTracks[track] = best->first;
    } else if (const auto icon = result->icons.find(track); icon != result->icons.end()) {
      newTracks[track] = icon->second;
    }
  }

  if (newTracks == tracks && newRegions == regions) return;
  tracks = std::move(newTracks);
  regions = std::move(newRegions);
  if (completion) completion();
}

}  // namespace kestrova
