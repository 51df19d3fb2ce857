#pragma once
// Whether this program may read and drive other applications' user interface.

namespace kestrova {

class AccessibilityTrust {
 public:
  virtual ~AccessibilityTrust() = default;
  virtual bool isTrusted() const = 0;
  // Same answer, but asks the system to show its permission prompt when not trusted.
  virtual bool requestTrust() = 0;
};

}  // namespace kestrova
