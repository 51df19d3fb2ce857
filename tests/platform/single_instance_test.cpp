// One program per session: the first claims the bus name; a later start that must not open a window (a start at
// login) finds it taken and leaves the running one alone.

#include "platform/linux/single_instance.h"

#include "support/private_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

using namespace kestrova;

TEST(SingleInstance, ALaterStartThatMustNotReopenLeavesTheRunningOneAlone) {
  test::PrivateBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  GDBusConnection* first = bus.connect();
  GDBusConnection* second = bus.connect();
  ASSERT_TRUE(first && second);

  int reopened = 0;
  std::unique_ptr<SingleInstance> running;
  ASSERT_EQ(SingleInstance::claim([&] { ++reopened; }, running, true, first), SingleInstance::Outcome::first);
  ASSERT_TRUE(running);

  std::unique_ptr<SingleInstance> later;
  EXPECT_EQ(SingleInstance::claim([] {}, later, false, second), SingleInstance::Outcome::running);
  EXPECT_FALSE(later);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(reopened, 0) << "the running program was asked to show its window";

  running.reset();
  g_object_unref(second);
  g_object_unref(first);
}
