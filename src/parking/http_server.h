#pragma once
// Serves a handler over HTTP/1.1 on a TCP listener. Each connection in progress
// has its own thread, so idle kept-alive connections never hold up another
// request. Request headers must arrive within a time limit; the body and the
// answer have none. Shutdown stops listening, closes idle connections and
// waits for the requests in progress.
#include <chrono>
#include <memory>
#include <string>

#include "parking/context.h"
#include "parking/errors.h"
#include "parking/http_router.h"

namespace parking {

struct ServerTimeouts {
  // From a connection's first byte of a request (or from its acceptance) to
  // the end of the request's headers.
  std::chrono::milliseconds header{5000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{60000};
};

class WebServer {
 public:
  explicit WebServer(HandlerFunc handler, ServerTimeouts timeouts = {});
  // Stops serving and waits for every connection's thread to end.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and listens on `address`, "host:port" or ":port" (every interface);
  // port 0 takes a free one.
  Status Listen(const std::string& address);
  // The port listened on.
  int Port() const;

  // Accepts and serves connections until Shutdown; an error when accepting
  // fails for another reason.
  Status Serve();

  // Stops listening, closes idle connections and waits for the requests in
  // progress to be answered, until `ctx` ends: then its error, and the
  // requests still running see their Context end.
  Status Shutdown(const Context& ctx);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parking
