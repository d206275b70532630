#pragma once
// HTTP over loopback for tests: a handler served by the real transport on
// 127.0.0.1, and the client of peers/http_connection.h to talk to it.
#include <thread>

#include "parking/http_router.h"
#include "parking/http_server.h"
#include "peers/http_connection.h"

namespace parking::testing {

// Serves a handler on 127.0.0.1 and a free port until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(HandlerFunc handler, ServerTimeouts timeouts = {});
  ~LoopbackServer();
  int port() const { return server_.Port(); }
  WebServer& server() { return server_; }

 private:
  WebServer server_;
  std::thread serving_;
};

}  // namespace parking::testing
