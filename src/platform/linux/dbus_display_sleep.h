#pragma once
// Keeps the display awake through the desktop's screen saver service (org.freedesktop.ScreenSaver Inhibit). Without
// that service on the session bus nothing is held and the answer is 0, as for a failed assertion.

#include "platform/display_sleep.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
typedef void* gpointer;

namespace kestrova {

class DbusDisplaySleep final : public DisplaySleep {
 public:
  // `bus` null: the session bus, if there is one.
  explicit DbusDisplaySleep(GDBusConnection* bus = nullptr);
  ~DbusDisplaySleep() override;

  std::uint32_t preventIdleDisplaySleep(const std::string& reason) override;
  void release(std::uint32_t assertion) override;

  // Whether the screen saver service is on the bus (learnt asynchronously after construction).
  bool available() const { return present_; }

 private:
  struct Hold {
    std::optional<std::uint32_t> cookie;  // the service's, once its answer is in
    bool released = false;                // released before the answer came
  };
  static void onInhibited(GObject* source, GAsyncResult* result, gpointer data);
  void uninhibit(std::uint32_t cookie);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  unsigned watch_ = 0;
  bool present_ = false;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Hold> holds_;
};

}  // namespace kestrova
