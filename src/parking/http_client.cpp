/*
 * Wraps libcurl for the device drivers. newCurlHandle runs the process-wide libcurl setup once and
 * returns a handle that never uses signals. captureResponseHead makes libcurl write each
 * response's status line into a caller-owned ResponseHead, and clears it before every request the
 * transfer sends. That ResponseHead must outlive the transfer, because the handle keeps its
 * address. performTransfer runs the transfer under a timeout cut down to the Context's deadline,
 * and stops it from the progress callback once the Context ends. statusLineText turns the captured
 * status line into "code phrase" text, using reasonPhrase when the server gave no phrase.
 */
#include "parking/http_client.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "parking/text.h"

namespace parking {

namespace {

// libcurl calls this for every header line, including the status line and the blank line that ends
// the head. Returning the full size lets the transfer go on. Example: "HTTP/1.1 100 Continue"
// followed by "HTTP/1.1 200 OK" leaves only the second line.
size_t keepResponseHead(char* data, size_t size, size_t count, void* userdata) {
  auto& head = *static_cast<ResponseHead*>(userdata);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    head.statusLine = line;
    head.complete = false;
  } else if (line.empty() && !head.statusLine.empty()) {
    head.complete = true;
  }
  return size * count;
}

// Called before each request of the transfer goes out (an authentication
// retry, a redirect): what came before belongs to an earlier answer.
int forgetResponseHead(void* userdata, char*, char*, int, int) {
  *static_cast<ResponseHead*>(userdata) = {};
  // Returning this value lets the request go out.
  return CURL_PREREQFUNC_OK;
}

// A non-zero return makes libcurl abort the transfer; performTransfer then reports the Context's
// own error.
int stopWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

}  // namespace

Result<CurlHandle> newCurlHandle() {
  static std::once_flag initialised;
  // call_once makes sure the setup runs only once, even when the first calls come from several
  // threads.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle curl(curl_easy_init());
  if (!curl) return Fail("no se pudo preparar el cliente HTTP");
  // Without signals, libcurl's timeouts do not rely on signal handlers, which matters when handles
  // run on several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  return curl;
}

void captureResponseHead(CURL* curl, ResponseHead& head) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keepResponseHead);
  // The handle keeps a pointer to head, so head must outlive every transfer on this handle.
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, forgetResponseHead);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &head);
}

Status performTransfer(CURL* curl, const Context& ctx, std::chrono::milliseconds limit) {
  // A Context that has already ended fails at once, before any network activity.
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto remaining = ctx.Remaining()) {
    // Rounding up means a deadline is never cut short by a fraction. Example: limit 5000 ms and
    // 1200.4 ms left gives 1201 ms. With limit 0 it also gives 1201 ms. With no deadline and limit
    // 0, it stays 0, which libcurl treats as no timeout.
    auto untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(*remaining);
    limit = limit.count() == 0 ? untilDeadline : std::min(limit, untilDeadline);
  }
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail.data());
  // libcurl calls the xferinfo callback only when progress reporting is turned on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stopWhenDone);
  // The const_cast is needed only to pass ctx through void*; stopWhenDone casts it back to const.
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<Context*>(&ctx));
  CURLcode code = curl_easy_perform(curl);
  // detail is local to this call, so the handle must not keep its address for later transfers.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_OK || code == CURLE_WRITE_ERROR) return {};
  // When the Context has ended, its error is reported instead of libcurl's abort or timeout code.
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(detail[0] != '\0' ? detail.data() : curl_easy_strerror(code));
}

std::string_view reasonPhrase(long code) {
  // Must stay in ascending code order, because lower_bound relies on it.
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Example: 418 is found. 419 lands on 421, which does not match, so the result is empty.
  auto found =
      std::ranges::lower_bound(phrases, code, {}, &std::pair<long, std::string_view>::first);
  return found != std::end(phrases) && found->first == code ? found->second : std::string_view{};
}

// Example: "HTTP/1.1 404" leaves rest "404" and no phrase. The code has three digits, so "Not
// Found" is added and the result is "404 Not Found". For "HTTP/1.1 299" the code has no standard
// phrase, so the result is "299". A line with no space at all gives "".
std::string statusLineText(std::string_view statusLine) {
  auto afterVersion = statusLine.find(' ');
  std::string_view rest =
      afterVersion == std::string_view::npos ? std::string_view{} : statusLine.substr(afterVersion);
  auto trimmed = [](std::string_view text) {
    auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::string_view{};
    // find_last_not_of always finds a character here, because find_first_not_of already did.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
  };
  rest = trimmed(rest);
  // The code runs up to the next space, or to the end when there is none.
  std::string_view code = rest.substr(0, rest.find(' '));
  std::string_view phrase = trimmed(rest.substr(code.size()));
  if (phrase.empty() && code.size() == 3) {
    if (auto number = parseInt64(code)) phrase = reasonPhrase(*number);
  }
  std::string text(code);
  if (!phrase.empty()) text.append(" ").append(phrase);
  return text;
}

}  // namespace parking
