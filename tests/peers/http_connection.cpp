#include "peers/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "parking/text.h"
#include "peers/loopback.h"

namespace parking::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool waitReadable(int fd, SteadyClock::time_point deadline) {
  // Rounding up gives a deadline 0.3 ms away a 1 ms poll rather than a zero-timeout poll.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(left.count())) > 0;
}

}  // namespace

std::string HTTPAnswer::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HTTPConnection::HTTPConnection(int port, std::chrono::milliseconds limit) {
  // The socket is non-blocking only so that connect can be bounded by `limit`. It is made blocking
  // again once connected.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A writable socket alone does not mean success; SO_ERROR holds the result of the pending
    // connect.
    connected = ::poll(&p, 1, int(limit.count())) > 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  if (connected) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Each write leaves at once, so a request sent in parts arrives in parts.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  } else {
    ::close(fd);
  }
}

HTTPConnection::~HTTPConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HTTPConnection::send(std::string_view bytes) { return sendAll(fd_, bytes); }

bool HTTPConnection::fill(SteadyClock::time_point deadline) {
  if (ended_ || !waitReadable(fd_, deadline)) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // An orderly close (0) and an error both mark the connection ended. From then on fill() always
  // returns false.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, std::size_t(n));
  return true;
}

std::optional<std::string> HTTPConnection::take(std::size_t count,
                                                SteadyClock::time_point deadline) {
  while (buffer_.size() < count) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

std::optional<std::string> HTTPConnection::takeLine(SteadyClock::time_point deadline) {
  std::size_t end;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  return line;
}

std::optional<HTTPAnswer> HTTPConnection::receive(bool head, std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  HTTPAnswer answer;
  do {
    auto statusLine = takeLine(deadline);
    // "HTTP/1.1 200" is 12 characters; the status is the three digits starting at offset 9.
    if (!statusLine || statusLine->size() < 12) return std::nullopt;
    answer.status = std::stoi(statusLine->substr(9, 3));
    answer.headers.clear();
    for (;;) {
      auto line = takeLine(deadline);
      if (!line) return std::nullopt;
      if (line->empty()) break;
      std::size_t colon = line->find(':');
      answer.headers.emplace(line->substr(0, colon), trimSpace(line->substr(colon + 1)));
    }
  } while (answer.status >= 100 && answer.status < 200);
  if (head || answer.status == 204 || answer.status == 304) return answer;
  if (answer.headers.contains("Content-Length")) {
    auto body = take(std::size_t(std::stoull(answer.header("Content-Length"))), deadline);
    if (!body) return std::nullopt;
    answer.body = *body;
    return answer;
  }
  // Without Content-Length the body runs until the server closes. Reaching the deadline while the
  // connection is still open counts as failure.
  while (fill(deadline)) {
  }
  if (!ended_) return std::nullopt;
  // A moved-from string is valid but unspecified, so buffer_ is cleared explicitly.
  answer.body = std::move(buffer_);
  buffer_.clear();
  return answer;
}

bool HTTPConnection::closedByServer(std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  while (fill(deadline)) buffer_.clear();
  return ended_;
}

std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extraHeaders) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders);
  bool usuallyHasBody =
      method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  // For example, a GET with an empty body gets no Content-Length, while an empty POST gets
  // "Content-Length: 0".
  if (!body.empty() || usuallyHasBody) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

std::optional<HTTPAnswer> httpExchange(int port, std::string_view method, std::string_view target,
                                       std::string_view body, std::string_view extraHeaders) {
  HTTPConnection conn(port);
  if (!conn.connected() || !conn.send(requestText(method, target, body, extraHeaders))) {
    return std::nullopt;
  }
  return conn.receive(method == "HEAD");
}

HTTPAnswer KeptAliveClient::exchange(std::string_view method, std::string_view target,
                                     std::string_view body, std::string_view extraHeaders) {
  const std::string request = requestText(method, target, body, extraHeaders);
  // A failure on a reused connection may mean the server closed it after the last answer, so one
  // retry is made on a fresh connection. A failure on a fresh connection ends the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool fresh = !conn_;
    if (fresh) conn_.emplace(port_, limit_);
    if (conn_->connected() && conn_->send(request)) {
      if (auto answer = conn_->receive(method == "HEAD", limit_)) {
        if (toLower(answer->header("Connection")) == "close") conn_.reset();
        return *answer;
      }
    }
    conn_.reset();
    if (fresh) break;
  }
  // A default HTTPAnswer has status 0, the transport-failure mark.
  return {};
}

}  // namespace parking::testing
