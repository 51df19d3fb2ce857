#pragma once
// The reader of the DAW's window through the accessibility service. Snapshots, track selection and tempo
// changes run one at a time on its own worker ("kestrova.logic.ax"); results come back on the loop thread.
// `lastDuration`, `phases` and `layout` are written by the worker and read by the loop under a small lock.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "reader/ax_access.h"
#include "reader/logic_ax.h"

namespace kestrova {

class AXLogicAX final : public LogicAX {
 public:
  using Clock = std::function<double()>;  // seconds, for lastDuration and phase timings
  struct Saved {
    double bpm = 120;
    std::string sig;
    bool operator==(const Saved&) const = default;
  };

  AXLogicAX(MainLoop& loop, Accessibility& platform, Clock clock = steadySeconds);
  ~AXLogicAX() override;

  void read(Completion completion) override;
  double lastDuration() const override;
  std::vector<std::string> phases() const override;
  Layout layout() const override;
  void select(int track) override;
  void nudgeTempo(int steps, std::function<void()> completion) override;

  // Blocks until the work queued so far has run (tests and benchmarks; not from the worker).
  void drain() { queue_.drain(); }

  // The tempo and signature of the newest saved alternative of the project package at URL `document`.
  static std::optional<Saved> savedTempo(const std::string& document);
  // How many times savedTempo looked at the file system (worker-side counter, read after drain()).
  int savedLookups() const { return savedLookups_; }
  static double steadySeconds();

 private:
  std::optional<Project> snapshot();
  // Reads tempo, signature and key from the control bar; true when a tempo was read.
  bool readControlBar(const ax::Element& controlBar, Project& project);
  void savedFallback(const ax::Element& window, Project& project);
  std::optional<ax::Element> tempoSlider();

  MainLoop& loop_;
  AXAccess access_;
  Clock clock_;

  mutable std::mutex mutex_;  // guards the three fields the loop reads
  double lastDuration_ = 0;
  std::vector<std::string> phases_;
  Layout layout_;

  // Worker only.
  std::optional<ax::Element> tempo_;
  struct SavedFor {
    std::string doc;
    std::optional<Saved> found;
  } savedFor_;
  int savedLookups_ = 0;

  Lifetime lifetime_;
  SerialQueue queue_{"kestrova.logic.ax"};  // last: joined first, while everything its work touches lives
};

}  // namespace kestrova
