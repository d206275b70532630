#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 (ephemeral port) that plays a
// device for tests: a barrier controller, a camera's alert stream.
//
// Every request is recorded (method, target, headers, body) and then given to
// the test's handler together with its connection. Through the connection the
// handler, or the test thread later on, decides what the client sees:
//
//   respond(...)             a whole answer with Content-Length; the connection
//                            then serves the next request (keep-alive)
//   writeHead(...), write()  a status line and headers, then body bytes over
//                            time, as the test wants (a stream); no framing is
//                            added, so without Content-Length the body ends
//                            when the connection closes
//   close()                  ends the connection at any moment
//   (nothing)                the request is never answered
//
// A connection the handler did not answer in full stays open until the test
// closes it, the client goes away or the peer is destroyed; the test may keep
// the shared_ptr to write to it from its own thread. The destructor stops
// promptly, streams still open included. Request bodies must be framed by
// Content-Length.
//
// requireDigest() makes the peer demand Digest access authentication (MD5,
// qop "auth") before the handler sees a request: a request without valid
// credentials is recorded and answered 401 with a fresh challenge.
//
// Example, a never-ending stream behind Digest:
//   std::atomic<std::shared_ptr<HttpConnection>> stream;
//   HttpPeer peer([&](const HttpRequest&, std::shared_ptr<HttpConnection> conn) {
//     conn->writeHead(200, "OK", {{"Content-Type", "multipart/mixed; boundary=b"}});
//     stream.store(conn);
//   });
//   peer.requireDigest("admin", "secreto");
//   ... then stream.load()->write("--b\r\n...") whenever the test wants, and
//   stream.load()->close() to end it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "peers/loopback.h"

namespace parking::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;  // in arrival order, names as sent
  std::string body;

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers carry that name (any letter case).
  std::size_t headerCount(std::string_view name) const;
};

struct HttpResponse {
  HttpResponse(int status = 200, std::string body = "",
               std::optional<std::string> reason = std::nullopt, HttpHeaders headers = {})
      : status(status),
        body(std::move(body)),
        reason(std::move(reason)),
        headers(std::move(headers)) {}

  int status;
  std::string body;
  // Nothing: the standard phrase of `status`. Empty: a status line without
  // any phrase ("HTTP/1.1 503").
  std::optional<std::string> reason;
  HttpHeaders headers;  // Content-Length is added
};

// One client connection. Writes are safe from any thread; after close(), or
// once the client or the peer has gone, they fail and return false.
class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool respond(const HttpResponse& response);
  bool writeHead(int status, std::string_view reason, const HttpHeaders& headers);
  bool write(std::string_view bytes);
  void close();

  bool closed() const;
  // Waits up to `bound` for the connection to end (either side); true if it did.
  bool waitClosed(std::chrono::milliseconds bound) const;

 private:
  friend class HttpPeer;
  enum class State { Waiting, Answered, Streaming };

  bool send(std::string_view bytes, State next);

  int fd_;
  std::mutex writing_;  // one writer at a time; close() does not wait for it
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  State state_ = State::Waiting;
  bool closed_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, std::shared_ptr<HttpConnection>)>;

// A handler that answers every request with `response`.
HttpHandler respondWith(HttpResponse response);

class HttpPeer {
 public:
  explicit HttpPeer(HttpHandler handler);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Demand Digest authentication with these credentials from now on.
  void requireDigest(std::string username, std::string password, std::string realm = "peer");

  std::uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Every request received so far, challenged ones included, in order.
  std::vector<HttpRequest> requests() const;
  // Waits up to `bound` until at least `count` requests have arrived.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const;

 private:
  struct Digest {
    std::string username;
    std::string password;
    std::string realm;
  };

  void acceptLoop();
  void serve(std::shared_ptr<HttpConnection> conn);
  bool authorized(const HttpRequest& request);
  void challenge(HttpConnection& conn);
  void record(const HttpRequest& request);

  HttpHandler handler_;
  StoppableListener listener_{64};

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<HttpRequest> requests_;
  std::optional<Digest> digest_;
  std::set<std::string> nonces_;
  std::vector<std::shared_ptr<HttpConnection>> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace parking::testing
