#include "platform/this_thread.h"

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kestrova {

// Elsewhere both do nothing until that OS's call is added here (docs/PORTING.md names it).

void nameThisThread([[maybe_unused]] const std::string& name) {
#if defined(__linux__)
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

void lowerThisThreadPriority() {
#if defined(__linux__)
  // On Linux the nice value belongs to the thread.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

}  // namespace kestrova
