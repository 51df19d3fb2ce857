#pragma once
// Whether this session's screen is locked, from logind's LockedHint on the system bus. The session's properties are
// followed as they change, so a read costs nothing; without logind (or outside a session) the answer is false.

#include "platform/screen_lock.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusProxy GDBusProxy;
typedef struct _GCancellable GCancellable;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
typedef void* gpointer;

namespace kestrova {

class LogindScreenLock final : public ScreenLock {
 public:
  // `bus` null: the system bus, if there is one.
  explicit LogindScreenLock(GDBusConnection* bus = nullptr);
  ~LogindScreenLock() override;

  bool isLocked() const override;

 private:
  static void onSession(GObject* source, GAsyncResult* result, gpointer data);
  static void onProxy(GObject* source, GAsyncResult* result, gpointer data);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  GDBusProxy* session_ = nullptr;
};

}  // namespace kestrova
