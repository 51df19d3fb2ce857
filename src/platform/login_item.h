#pragma once
// Opening the program when the user logs in.

namespace kestrova {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool enabled() const = 0;
  // False when the item starts some other copy of the program (a build tree, a copy since removed): enable()
  // then points it at this one.
  virtual bool current() const { return true; }
  // Both return false when the change could not be made; the state is then unchanged.
  virtual bool enable() = 0;
  virtual bool disable() = 0;
};

}  // namespace kestrova
