#pragma once
// TCP settings that each OS spells its own way, on a connected socket's descriptor. Each is best effort: an
// option the OS lacks leaves its default.

namespace kestrova {

// Keep-alive probes: the first after `idleSeconds` without traffic, then every `intervalSeconds`, giving up after
// `probes` unanswered ones. Dead peers (a watch that left the network) are found by the kernel and freed.
void keepAlive(int fd, int idleSeconds, int intervalSeconds, int probes);

// Sent data left unacknowledged this long ends the connection, rather than after the kernel's own minutes.
void limitUnacknowledged(int fd, unsigned milliseconds);

// Whether the kernel already counts the connection as ended (reset or fully closed): after the peer's end of data a
// read reports nothing more, even once a reset has come. True when the socket cannot be asked; false when the OS
// keeps no such state.
bool connectionEnded(int fd);

}  // namespace kestrova
