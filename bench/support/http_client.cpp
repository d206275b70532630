/*
 * Implements the kept-alive loopback client. exchange builds the request, connects lazily, sends
 * it and hands off to readAnswer, which fills buffer_ through fillTo under one deadline per
 * answer, then parses the status, the headers and a Content-Length body. Bytes beyond one answer
 * stay in buffer_ for the next, while close() discards them together with the socket. A send or
 * read that fails on a reused connection is retried once on a new one.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "parking/text.h"

namespace bench {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Matches when the line at `at` begins with `name` followed directly by ':', ignoring case;
// "content-length: 5" matches "Content-Length" because offset 14 holds the colon.
bool sameNameAt(std::string_view headers, std::size_t at, std::string_view name) {
  if (at + name.size() >= headers.size() || headers[at + name.size()] != ':') return false;
  return parking::toLower(headers.substr(at, name.size())) == parking::toLower(name);
}

}  // namespace

std::string Answer::header(std::string_view name) const {
  // Each line begins two bytes after the previous CRLF; the last line may lack one.
  for (std::size_t at = 0; at < headers.size();) {
    std::size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    if (sameNameAt(headers, at, name)) {
      // The value after the colon is trimmed of spaces; a missing header gives an empty string.
      return parking::trimSpace(std::string_view(headers).substr(at + name.size() + 1,
                                                                 end - at - name.size() - 1));
    }
    at = end + 2;
  }
  return {};
}

Connection::Connection(int port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {}

Connection::~Connection() { close(); }

bool Connection::connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
    return false;
  }
  // TCP_NODELAY sends each small request at once instead of holding it back under Nagle's
  // algorithm.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Leftover bytes belong to the old connection and must not be read as the start of the next
  // answer.
  buffer_.clear();
}

bool Connection::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool Connection::fillTo(std::size_t count, SteadyClock::time_point deadline) {
  char chunk[16384];
  while (buffer_.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The remaining time is rounded down to milliseconds, so less than one millisecond left
    // already counts as the deadline.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, std::size_t(n));
  }
  return true;
}

bool Connection::readAnswer(Answer& answer) {
  const auto deadline = SteadyClock::now() + timeout_;
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fillTo(buffer_.size() + 1, deadline)) return false;
  }
  const std::size_t lineEnd = buffer_.find("\r\n");
  // "HTTP/1.1 200 OK"
  if (lineEnd < 12) return false;
  answer.status = std::atoi(buffer_.c_str() + 9);
  // The headers keep their final CRLF, so every line, the last included, ends in CRLF.
  answer.headers = buffer_.substr(lineEnd + 2, headEnd + 2 - (lineEnd + 2));
  auto length = parking::parseInt64(answer.header("Content-Length"));
  const std::size_t bodyStart = headEnd + 4;
  // Without a readable Content-Length the body is taken as empty.
  const std::size_t total = bodyStart + std::size_t(length.value_or(0));
  if (!fillTo(total, deadline)) return false;
  answer.body = buffer_.substr(bodyStart, total - bodyStart);
  buffer_.erase(0, total);
  return true;
}

Answer Connection::exchange(std::string_view method, std::string_view target,
                            std::string_view body, std::string_view headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  request.append(headers);
  // POST and PUT always carry a length, even with an empty body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  request.append("\r\n").append(body);

  // A connection the server closed since the last answer is opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A failure on a connection that was just opened is not retried; only a reused one, possibly
    // closed by the server, gets a second try.
    const bool fresh = fd_ < 0;
    if (fresh && !connect()) return {};
    Answer answer;
    if (sendAll(request) && readAnswer(answer)) {
      if (parking::toLower(answer.header("Connection")) == "close") close();
      return answer;
    }
    close();
    if (fresh) break;
  }
  return {};
}

}  // namespace bench
