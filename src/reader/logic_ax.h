#pragma once
// The reader of the DAW's window. The controller asks it for project reads; the reads run off the loop
// thread and their results come back on the loop. Backends: the accessibility reader, an inert one
// (not trusted: no result), and a scripted one for tests and the demo.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reader/project.h"

namespace kestrova {

class LogicAX {
 public:
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  struct RegionFrame {
    int track = 0;
    double start = 0;
    Rect frame;
    bool operator==(const RegionFrame&) const = default;
  };
  // Screen geometry of the last read, for the colour sampler.
  struct Layout {
    std::string title;
    Rect contents;
    std::vector<RegionFrame> regions;
    std::map<int, Rect> icons;
    bool operator==(const Layout&) const = default;
  };
  using Completion = std::function<void(std::optional<Project>)>;

  virtual ~LogicAX() = default;

  // Schedules one read and returns at once; `completion` runs later on the loop thread, with nothing when
  // the window could not be read.
  virtual void read(Completion completion) = 0;
  // Seconds the last read took; 0 before any.
  virtual double lastDuration() const = 0;
  // Phase timings of the last read, for diagnosis.
  virtual std::vector<std::string> phases() const = 0;
  virtual Layout layout() const = 0;
  // Selects track `track` in the DAW's track list; no completion.
  virtual void select(int track) = 0;
  // Changes the tempo by whole steps; `completion` runs on the loop thread when done (also on failure).
  virtual void nudgeTempo(int steps, std::function<void()> completion) = 0;
};

// No accessibility service to read through: every read gives nothing.
class InertLogicAX final : public LogicAX {
 public:
  explicit InertLogicAX(class MainLoop& loop) : loop_(loop) {}
  void read(Completion completion) override;
  double lastDuration() const override { return 0; }
  std::vector<std::string> phases() const override { return {}; }
  Layout layout() const override { return {}; }
  void select(int) override {}
  void nudgeTempo(int steps, std::function<void()> completion) override;

 private:
  class MainLoop& loop_;
};

}  // namespace kestrova
