/*
 * Opens TCP listening sockets on the loopback address at a port the system picks, and wraps one in
 * a listener whose blocking waits another thread can end. StoppableListener pairs the listening
 * socket with an eventfd: waitReadable polls both, stop() sets a flag and then writes to the
 * eventfd so that a poll under way returns, and accept() keeps calling accept4 while waitReadable
 * says yes. sendAll pushes a whole buffer through send, picking up again after partial writes.
 */
#include "peers/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace parking::testing {

// Any family other than AF_INET6 is set up as AF_INET. The address is bound with port 0 so the
// kernel chooses one, and getsockname reads that port back.
LoopbackListener listenOnLoopback(int backlog, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t size;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof v4;
  }
  // The calls short-circuit, so errno comes from the first one that failed, including a failed
  // socket().
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The message is taken before close, which may change errno.
    std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("loopback listener: " + reason);
  }
  // The port is still in network byte order here; ntohs turns it around on return.
  std::uint16_t port = family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(address).sin_port;
  return {fd, ntohs(port)};
}

StoppableListener::StoppableListener(int backlog, int family) {
  auto listener = listenOnLoopback(backlog, family);
  fd_ = listener.fd;
  port_ = listener.port;
  // The counter starts at 0, so the eventfd stays unreadable until stop() writes to it.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // A constructor that throws gets no destructor, so the listening socket is closed here.
  if (wake_ < 0) {
    std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("loopback listener: " + reason);
  }
}

StoppableListener::~StoppableListener() {
  ::close(fd_);
  ::close(wake_);
}

int StoppableListener::accept() {
  // A failed accept4, for example from a client that already left, only leads to another wait; -1
  // comes only from a stopped listener.
  while (waitReadable(fd_)) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) return client;
  }
  return -1;
}

bool StoppableListener::waitReadable(int fd) const {
  // The eventfd is never read, so once stop() has written, every later poll returns at once.
  pollfd watch[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!stopping_) {
    // Poll errors such as EINTR and wake-ups from the eventfd alone go round again to check
    // stopping_; POLLHUP and POLLERR count as readable so the caller's recv can see the end.
    if (::poll(watch, 2, -1) >= 0 && (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      return true;
    }
  }
  return false;
}

void StoppableListener::stop() {
  // The flag is set before the write, so a poll woken by it finds stopping_ true.
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace parking::testing
