#pragma once
// A scripted reader for tests and the demo: each read takes `duration` simulated seconds and returns the
// next queued result, or the standing one when the queue is empty.

#include <deque>

#include "platform/main_loop.h"
#include "reader/logic_ax.h"

namespace kestrova {

class SimLogicAX final : public LogicAX {
 public:
  explicit SimLogicAX(MainLoop& loop) : loop_(loop) {}
  ~SimLogicAX() override { *alive_ = false; }

  void read(Completion completion) override;
  double lastDuration() const override { return lastDuration_; }
  std::vector<std::string> phases() const override { return phaseList; }
  Layout layout() const override { return layoutValue; }
  void select(int track) override { selected.push_back(track); }
  void nudgeTempo(int steps, std::function<void()> completion) override;

  std::deque<std::optional<Project>> queued;
  std::optional<Project> standing;
  double duration = 0;
  std::vector<std::string> phaseList;
  Layout layoutValue;

  int reads = 0;
  std::vector<double> readTimes;  // when each read was asked for
  std::vector<int> selected;
  std::vector<int> nudges;

 private:
  MainLoop& loop_;
  double lastDuration_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kestrova
