#include "peers/tcp_recorder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "peers/loopback.h"

namespace parking::testing {

TcpRecorder::TcpRecorder(int family) : family_(family) {
  auto listener = listenOnLoopback(64, family);
  listener_ = listener.fd;
  port_ = listener.port;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("tcp recorder: ") + std::strerror(errno));
  }
  acceptor_ = std::thread(&TcpRecorder::acceptLoop, this);
}

TcpRecorder::~TcpRecorder() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
  acceptor_.join();
  for (auto& reader : readers_) reader.join();
  ::close(listener_);
  ::close(wake_);
}

std::string TcpRecorder::address() const {
  return fmt::format("{}:{}", family_ == AF_INET6 ? "[::1]" : "127.0.0.1", port_);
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
  pollfd watch[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(watch, 2, -1) < 0 || (watch[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) readers_.emplace_back(&TcpRecorder::record, this, fd);
  }
}

void TcpRecorder::record(int fd) {
  std::string bytes;
  pollfd watch[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(watch, 2, -1) < 0 || (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;
    }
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
