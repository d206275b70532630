#pragma once
// Listening sockets on loopback for the test peers, and writing to sockets.
#include <sys/socket.h>

#include <cstdint>
#include <string_view>

namespace parking::testing {

struct LoopbackListener {
  int fd;
  std::uint16_t port;
};

// A listening TCP socket on the loopback address of `family` (AF_INET:
// 127.0.0.1, AF_INET6: ::1) at an ephemeral port; throws when the system
// refuses one.
LoopbackListener listenOnLoopback(int backlog, int family = AF_INET);

// Writes all of `bytes` to the socket, retrying after interruptions; false when
// the connection fails first.
bool sendAll(int fd, std::string_view bytes);

}  // namespace parking::testing
