#pragma once
// Opening the program when the user logs in.

namespace kestrova {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool enabled() const = 0;
  // Both return false when the change could not be made; the state is then unchanged.
  virtual bool enable() = 0;
  virtual bool disable() = 0;
};

}  // namespace kestrova
