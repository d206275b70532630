#pragma once
// The HTTP client pieces shared by the device drivers, over libcurl: easy
// handles safe for multi-threaded use, transfers bound to a Context and an
// overall limit, and the status line text that error messages show.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "parking/context.h"
#include "parking/errors.h"

namespace parking {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A fresh easy handle that never uses signals (libcurl is initialised once per
// process on first use).
Result<CurlHandle> newCurlHandle();

// The head of the answer to the request last sent: challenges, redirects and
// interim answers before the final one are replaced by it, and a request sent
// again clears it.
struct ResponseHead {
  std::string statusLine;  // "HTTP/1.1 403 Forbidden", line end removed
  bool complete = false;   // its header section has ended
};

// Keeps the head of each response of the transfer on `curl` in `head`.
void captureResponseHead(CURL* curl, ResponseHead& head);

// Runs the transfer set up on `curl` until it completes, `ctx` ends or
// `limit` passes (zero: no limit of its own). When the context ends the
// transfer (checked at least about once a second), its own error is returned;
// other failures carry libcurl's description. A write function that stops
// taking data (returns 0) ends the transfer without error: that is how a
// reader takes only what it needs.
Status performTransfer(CURL* curl, const Context& ctx, std::chrono::milliseconds limit);

// The standard reason phrase of an HTTP status code; empty when it has none.
std::string_view reasonPhrase(long code);

// "403 Forbidden" from a status line such as "HTTP/1.1 403 Forbidden": the
// code and the phrase as the server sent them, or the standard phrase when
// the server sent none.
std::string statusLineText(std::string_view statusLine);

}  // namespace parking
