#pragma once
// A login item that lives in memory, for tests; it can be told to refuse changes.

#include "platform/login_item.h"

namespace kestrova {

class SimLoginItem final : public LoginItem {
 public:
  bool enabled() const override { return on; }
  bool current() const override { return !stale; }
  bool enable() override {
    ++enables;
    if (refuse) return false;
    on = true;
    stale = false;
    return true;
  }
  bool disable() override {
    ++disables;
    if (refuse) return false;
    on = false;
    return true;
  }

  bool on = false;
  bool stale = false;  // the item starts another copy of the program
  bool refuse = false;
  int enables = 0;
  int disables = 0;
};

}  // namespace kestrova
