#include "peers/http_loopback.h"

#include <gtest/gtest.h>

namespace parking::testing {

LoopbackServer::LoopbackServer(HandlerFunc handler, ServerTimeouts timeouts)
    : server_(std::move(handler), timeouts) {
  auto listening = server_.Listen("127.0.0.1:0");
  if (!listening) {
    ADD_FAILURE() << listening.error().message();
    // No thread starts, so serving_ is not joinable and the destructor skips the join.
    return;
  }
  serving_ = std::thread([this] {
    auto served = server_.Serve();
    if (!served) ADD_FAILURE() << served.error().message();
  });
}

LoopbackServer::~LoopbackServer() {
  auto stopped = server_.Shutdown(Context::Background().WithTimeout(std::chrono::seconds(10)));
  if (!stopped) ADD_FAILURE() << stopped.error().message();
  if (serving_.joinable()) serving_.join();
}

}  // namespace parking::testing
