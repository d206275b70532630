#pragma once
// Listening sockets on 127.0.0.1 for the test peers.
#include <cstdint>

namespace parking::testing {

struct LoopbackListener {
  int fd;
  std::uint16_t port;
};

// A listening TCP socket on 127.0.0.1 at an ephemeral port; throws when the
// system refuses one.
LoopbackListener listenOnLoopback(int backlog);

}  // namespace parking::testing
