/*
 * Holds the process-wide loop pointer, which it does not own; install() must run before shared().
 */
#include "platform/main_loop.h"

#include <cassert>

namespace kestrova {

namespace {
MainLoop* installed = nullptr;
}

MainLoop& MainLoop::shared() {
  assert(installed && "MainLoop::install must run first");
  return *installed;
}

void MainLoop::install(MainLoop* loop) { installed = loop; }

}  // namespace kestrova
