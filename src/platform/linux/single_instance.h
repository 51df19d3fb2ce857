#pragma once
// One program per desktop session: the first claims a name on the session bus; opening the program again asks
// that one to come forward (it shows its window) instead of starting a second status icon.

#include <functional>
#include <memory>

typedef struct _GDBusConnection GDBusConnection;

namespace kestrova {

class SingleInstance {
 public:
  enum class Outcome { first, reopened, running, noBus };

  // `onReopen` runs on the loop thread each time the program is opened again. `reopened`: another instance has the
  // name and was asked to show itself; this one should end. `running`: another instance has it and, as `reopen`
  // was false, was left alone; this one should end. `noBus`: nothing to coordinate with; run anyway.
  static Outcome claim(std::function<void()> onReopen, std::unique_ptr<SingleInstance>& claimed, bool reopen = true,
                       GDBusConnection* bus = nullptr, const char* name = busName);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  static constexpr const char* busName = "link.kestrova.Link";

 private:
  SingleInstance() = default;
  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  std::function<void()> onReopen_;
};

}  // namespace kestrova
