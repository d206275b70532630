#pragma once
// A plain HTTP/1.1 client for load on 127.0.0.1: one kept-alive connection,
// one request at a time, reconnecting when the server closes it. Bodies are
// read by Content-Length (the server's answers always carry one).
#include <chrono>
#include <string>
#include <string_view>

namespace bench {

struct Answer {
  int status = 0;  // 0 when the exchange failed at the transport
  std::string headers;
  std::string body;

  // The value of the first header `name` (compared without regard to case).
  std::string header(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // `headers` are whole lines, each ending in CRLF.
  Answer exchange(std::string_view method, std::string_view target, std::string_view body = "",
                  std::string_view headers = "");

 private:
  bool connect();
  void close();
  bool sendAll(std::string_view bytes);
  // Reads until `buffer_` holds `count` bytes; false at the end or the deadline.
  bool fillTo(std::size_t count, std::chrono::steady_clock::time_point deadline);
  bool readAnswer(Answer& answer);

  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace bench
