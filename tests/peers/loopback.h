#pragma once
// Listening sockets on loopback for the test peers.
#include <sys/socket.h>

#include <cstdint>

namespace parking::testing {

struct LoopbackListener {
  int fd;
  std::uint16_t port;
};

// A listening TCP socket on the loopback address of `family` (AF_INET:
// 127.0.0.1, AF_INET6: ::1) at an ephemeral port; throws when the system
// refuses one.
LoopbackListener listenOnLoopback(int backlog, int family = AF_INET);

}  // namespace parking::testing
