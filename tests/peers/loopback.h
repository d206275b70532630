#pragma once
// Listening sockets on loopback for the test peers, and writing to sockets.
#include <sys/socket.h>

#include <atomic>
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

// A loopback listener whose waits all end once it is stopped, for peers that
// serve their clients on threads of their own.
class StoppableListener {
 public:
  // Throws when the system refuses a listener or the stop signal.
  explicit StoppableListener(int backlog, int family = AF_INET);
  ~StoppableListener();
  StoppableListener(const StoppableListener&) = delete;
  StoppableListener& operator=(const StoppableListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The socket of the next client; -1 once stopped.
  int accept();
  // Waits until `fd` has bytes or has ended; false once stopped.
  bool waitReadable(int fd) const;
  // Ends every wait, those under way and those to come.
  void stop();

 private:
  int fd_;
  std::uint16_t port_;
  int wake_;  // an eventfd, readable from stop() on
  std::atomic<bool> stopping_{false};
};

// Writes all of `bytes` to the socket, retrying after interruptions; false when
// the connection fails first.
bool sendAll(int fd, std::string_view bytes);

}  // namespace parking::testing
