#pragma once
// A TCP listener on loopback (ephemeral port) that plays a raw-socket device
// such as a receipt printer: it keeps the bytes of each accepted connection
// until the client closes it, and never writes anything back.
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/loopback.h"

namespace parking::testing {

class TcpRecorder {
 public:
  // Listens on 127.0.0.1, or on ::1 for AF_INET6.
  explicit TcpRecorder(int family = AF_INET);
  ~TcpRecorder();
  TcpRecorder(const TcpRecorder&) = delete;
  TcpRecorder& operator=(const TcpRecorder&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string address() const;

  // The bytes of every connection the client has closed, in order of closing.
  std::vector<std::string> received() const;
  // Waits up to `bound` until at least `count` connections have been closed.
  bool waitForConnections(std::size_t count, std::chrono::milliseconds bound) const;

 private:
  void acceptLoop();
  void record(int fd);

  int family_;
  StoppableListener listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable closed_;
  std::vector<std::string> received_;
  std::vector<std::thread> readers_;
  std::thread acceptor_;
};

}  // namespace parking::testing
