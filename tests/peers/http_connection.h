#pragma once
// A plain HTTP/1.1 client on 127.0.0.1 that gives control over the bytes
// (kept-alive connections, slow, missing or oversized bodies, HEAD answers),
// and a kept-alive client for many requests in a row.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "parking/http_router.h"

namespace parking::testing {

struct HTTPAnswer {
  int status = 0;
  Headers headers;
  std::string body;

  // The first value of the header, or empty.
  std::string header(std::string_view name) const;
};

class HTTPConnection {
 public:
  // Connects to 127.0.0.1:`port`, giving up after `limit`.
  explicit HTTPConnection(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes the bytes as they are.
  bool send(std::string_view bytes);
  // Reads one answer (interim 1xx answers skipped). A HEAD answer has no body
  // whatever its Content-Length says. Nothing when the connection ends or
  // `limit` passes first.
  std::optional<HTTPAnswer> receive(bool head = false,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closes the connection within `limit`, reading and
  // dropping whatever it still sends.
  bool closedByServer(std::chrono::milliseconds limit);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> take(std::size_t count,
                                  std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> takeLine(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// A request's bytes: the request line, Host, `extraHeaders` (each ending in
// CRLF), a Content-Length when there is a body or the method normally has
// one, the empty line and the body.
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view body = "", std::string_view extraHeaders = "");

// One request on a new connection.
std::optional<HTTPAnswer> httpExchange(int port, std::string_view method, std::string_view target,
                                       std::string_view body = "",
                                       std::string_view extraHeaders = "");

// One connection kept alive across requests, opened again once when the
// server has closed it since the last answer.
class KeptAliveClient {
 public:
  explicit KeptAliveClient(int port, std::chrono::milliseconds limit = std::chrono::seconds(30))
      : port_(port), limit_(limit) {}

  // The answer; status 0 when the exchange failed at the transport.
  HTTPAnswer exchange(std::string_view method, std::string_view target,
                      std::string_view body = "", std::string_view extraHeaders = "");

 private:
  int port_;
  std::chrono::milliseconds limit_;
  std::optional<HTTPConnection> conn_;
};

}  // namespace parking::testing
