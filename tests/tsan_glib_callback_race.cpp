// A deliberate data race in our own function, run on a thread GLib made. Under ThreadSanitizer with
// tests/tsan-suppressions.txt it must still be reported: a suppression that matched GLib anywhere in a report
// would hide it, and with it every real race in our callbacks on GLib's threads.

#include <glib.h>

namespace {

GMutex mutex;
GCond cond;
bool mainHasWritten = false;
int shared = 0;

// Waits on GLib's own lock, which ThreadSanitizer cannot see, so that the two writes come in one order every
// run without any ordering it knows of.
gpointer writeShared(gpointer) {
  g_mutex_lock(&mutex);
  while (!mainHasWritten) g_cond_wait(&cond, &mutex);
  g_mutex_unlock(&mutex);
  shared = 1;
  return nullptr;
}

}  // namespace

int main() {
  GThread* thread = g_thread_new("racer", writeShared, nullptr);
  shared = 2;
  g_mutex_lock(&mutex);
  mainHasWritten = true;
  g_cond_signal(&cond);
  g_mutex_unlock(&mutex);
  g_thread_join(thread);
  return 0;
}
