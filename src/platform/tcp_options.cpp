/*
 * Tunes a connected socket through setsockopt and reads its state back from the kernel. The
 * setsockopt results are ignored, so a refused option keeps its earlier value.
 */
#include "platform/tcp_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kestrova {

// Each option is used where the system headers define it; docs/PORTING.md names the macOS equivalents.

void keepAlive(int fd, [[maybe_unused]] int idleSeconds, [[maybe_unused]] int intervalSeconds,
               [[maybe_unused]] int probes) {
  // Timings matter only with this switch on: 60, 10 and 3 give up on a silent peer after about 90
  // seconds.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
#endif
#if defined(TCP_KEEPINTVL)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
#endif
#if defined(TCP_KEEPCNT)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

// On Linux this limit also overrides keepAlive's probe count.
void limitUnacknowledged([[maybe_unused]] int fd, [[maybe_unused]] unsigned milliseconds) {
#if defined(TCP_USER_TIMEOUT)
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#endif
}

bool connectionEnded([[maybe_unused]] int fd) {
#if defined(__linux__)
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  // A peer that has only finished sending leaves CLOSE_WAIT, which gives false.
  return info.tcpi_state == TCP_CLOSE;
#else
  return false;
#endif
}

}  // namespace kestrova
