#pragma once

namespace kestrova {

// Whether the user's session is showing the lock screen. False when it cannot be told.
class ScreenLock {
 public:
  virtual ~ScreenLock() = default;
  virtual bool isLocked() const = 0;
};

}  // namespace kestrova
