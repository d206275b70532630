/*
 * Records what clients send to a loopback listener. One thread accepts, and each client gets its
 * own reader thread that collects bytes until the peer closes or the read fails. The reader then
 * appends them to the shared list under the mutex and wakes the waiters. The destructor stops the
 * listener first, which ends accept and every waitReadable, then joins the acceptor before the
 * readers, because only the acceptor adds to readers_.
 */
#include "peers/tcp_recorder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace parking::testing {

TcpRecorder::TcpRecorder(int family) : family_(family), listener_(64, family) {
  acceptor_ = std::thread(&TcpRecorder::acceptLoop, this);
}

TcpRecorder::~TcpRecorder() {
  listener_.stop();
  acceptor_.join();
  for (auto& reader : readers_) reader.join();
}

std::string TcpRecorder::address() const {
  return fmt::format("{}:{}", family_ == AF_INET6 ? "[::1]" : "127.0.0.1", port());
}

std::vector<std::string> TcpRecorder::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool TcpRecorder::waitForConnections(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return closed_.wait_for(lock, bound, [&] { return received_.size() >= count; });
}

void TcpRecorder::acceptLoop() {
  for (int fd; (fd = listener_.accept()) >= 0;) {
    readers_.emplace_back(&TcpRecorder::record, this, fd);
  }
}

void TcpRecorder::record(int fd) {
  std::string bytes;
  // A connection still open when the listener stops leaves no entry.
  while (listener_.waitReadable(fd)) {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.append(chunk, std::size_t(n));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(bytes));
    }
    closed_.notify_all();
    break;
  }
  ::close(fd);
}

}  // namespace parking::testing
