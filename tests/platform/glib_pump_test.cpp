// GLib's main context served from the Asio loop: sources run on the loop thread, whoever adds them.

#include "platform/linux/glib_pump.h"
#include "platform/linux/asio_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

using namespace kestrova;

namespace {

// Runs the loop until a test ends it, with a guard that ends a hung test instead of hanging the suite.
struct PumpedLoop {
  AsioLoop loop;
  GlibPump pump{loop.io()};
  bool guardFired = false;

  void run() {
    ASSERT_TRUE(pump.start());
    loop.after(10.0, [this] {
      guardFired = true;
      loop.stop();
    });
    loop.run();
  }
};

struct Seen {
  PumpedLoop* world;
  std::thread::id thread;
  int runs = 0;
};

gboolean stopOnce(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  seen->thread = std::this_thread::get_id();
  ++seen->runs;
  seen->world->loop.stop();
  return G_SOURCE_REMOVE;
}

}  // namespace

TEST(GlibPump, ServesTimeoutsIdlesFromOtherThreadsAndSourcesAddedOnTheLoop) {
  struct Case {
    const char* name;
    void (*add)(Seen*, PumpedLoop&);
  };
  const Case cases[] = {
      {"a GLib timeout", [](Seen* seen, PumpedLoop&) { g_timeout_add(20, stopOnce, seen); }},
      {"an idle added by another thread",
       [](Seen* seen, PumpedLoop& w) {
         w.loop.post([seen] { std::thread([seen] { g_idle_add(stopOnce, seen); }).detach(); });
       }},
      {"an idle added from an Asio task, then woken",
       [](Seen* seen, PumpedLoop& w) {
         w.loop.after(0.01, [seen] {
           g_idle_add(stopOnce, seen);
           GlibPump::wake();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpedLoop w;
    Seen seen{&w, {}, 0};
    c.add(&seen, w);
    w.run();
    EXPECT_FALSE(w.guardFired);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
  }
}

TEST(GlibPump, AsioWorkRunsWhileGlibWaitsForNothing) {
  PumpedLoop w;
  int ticks = 0;
  w.loop.every(0.001, [&] {
    if (++ticks == 5) w.loop.stop();
  });
  w.run();
  EXPECT_EQ(ticks, 5);
  EXPECT_FALSE(w.guardFired);
}
