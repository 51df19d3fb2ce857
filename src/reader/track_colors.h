#pragma once
// Track and region colours. The accessibility tree does not carry them, so they are measured from a still
// image of the DAW's window: the dominant colour inside each region's rectangle and each track's icon square,
// as the last read laid them out. Colours are kept once found (newer samples replace them) and painted onto every
// read, until the window shows another project.
//
// All fields belong to the loop thread. The capture and the measuring run as background work on their own
// copy of the layout and hand their result back to the loop to be merged.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/background_work.h"
#include "platform/main_loop.h"
#include "platform/window_capture.h"
#include "reader/logic_ax.h"
#include "reader/project.h"

namespace kestrova {

class TrackColors {
 public:
  using Rect = LogicAX::Rect;

  // A captured window as a tightly packed buffer: 4 bytes per pixel (red, green, blue, alpha), rows from the
  // top, so that pixel (x, y) starts at byte 4 * (y * width + x).
  struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;

    // Nothing when the image has no pixels or fewer bytes than its size promises.
    static std::optional<Pixels> from(WindowCapture::Image image);
    // The most common strongly coloured hue inside `in` (window points, one pixel per point) as "RRGGBB";
    // nothing when greys and dark pixels dominate or too few pixels carry any colour.
    std::optional<std::string> dominant(const Rect& in) const;
  };

  // What one sample found: colours by region key and by track number (from the icon squares).
  struct Sample {
    std::map<std::string, std::string> regions;
    std::map<int, std::string> icons;
    bool operator==(const Sample&) const = default;
  };

  static constexpr const char* kLogicBundleID = "com.apple.logic10";
  static constexpr double kInterval = 3.0;  // seconds between the starts of two samples, at least

  TrackColors(MainLoop& loop, WindowCapture& capture, BackgroundWork& background);
  TrackColors(const TrackColors&) = delete;
  TrackColors& operator=(const TrackColors&) = delete;

  // The program's instance, installed by the program's assembly.
  static TrackColors& shared();
  static void install(TrackColors* colors);

  // "3@5040.0": the track number, "@", and the start in 960ths of a bar, rounded, written as a decimal.
  static std::string regionKey(int track, double start);
  // Captures the DAW's window titled like the layout and measures every unmuted region and icon in it.
  // Runs anywhere; touches no field. Nothing on any failure.
  static std::optional<Sample> sample(WindowCapture& capture, const LogicAX::Layout& layout);

  // Paints the known colours onto the project's tracks and regions (empty where none is known).
  void apply(Project& project) const;
  // Forgets the kept colours when the layout's window title is not the one they were measured in. Then starts a
  // sample unless one runs, the last started under 3 seconds ago, capture is not allowed, or the layout is empty.
  // `completion` runs on the loop only when the sample changed a colour.
  void look(const LogicAX::Layout& at, std::function<void()> completion);
  bool busy() const { return busy_; }

  std::map<int, std::string> tracks;
  std::map<std::string, std::string> regions;

 private:
  void merge(const LogicAX::Layout& layout, const std::optional<Sample>& result,
             const std::function<void()>& completion);

  MainLoop& loop_;
  WindowCapture& capture_;
  BackgroundWork& background_;
  bool busy_ = false;
  double lastLook_ = -std::numeric_limits<double>::infinity();
  // The window the kept colours were measured in: another title is another project, whose regions at the same
  // track and start are other regions.
  std::optional<std::string> title_;
  Lifetime lifetime_;  // last: a result arriving after the sampler is gone is dropped
};

}  // namespace kestrova
