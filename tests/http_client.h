/*
 * Sends test requests to the loopback server through libcurl and returns status, headers and body
 * as a ClientAnswer. Each send builds a fresh easy handle and header list and adds the held
 * session token as a Cookie line. Two static callbacks fill the answer as libcurl delivers header
 * lines and body chunks, then send reads the status code and replaces the held token from any
 * matching Set-Cookie header. The token is plain state of the client, so one HTTPClient keeps a
 * session across calls and a copy of it carries the same token.
 */
#pragma once
// A libcurl client for the console and device API tests. It keeps the
// "parking_session" cookie itself, by what the server's Set-Cookie headers
// say, so the server's injectable clock can be far from the real one.
#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "parking/http_router.h"

namespace parking::testing {

struct ClientAnswer {
  int status = 0;
  Headers headers;
  std::string body;

  // The first value of the header, or empty.
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool hasHeader(std::string_view name) const { return headers.contains(name); }
  // nlohmann::json::parse throws on a body that is not JSON, and error() below throws through at()
  // when there is no "error" key, so a test that expects JSON fails loudly.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  // The message of a JSON error body.
  std::string error() const { return json().at("error").get<std::string>(); }
};

class HTTPClient {
 public:
  // The path is appended to this base as written, so callers pass it with its leading slash and
  // any percent escapes already in place.
  explicit HTTPClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  // Sends one request; `headers` are whole "Name: value" lines.
  ClientAnswer send(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::vector<std::string>& headers = {}) {
    // The unique_ptr frees the handle on every exit, including the throws below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    CURL* c = curl.get();
    std::string url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The method text goes out verbatim, which lets tests send PATCH, OPTIONS or any other verb.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A server that stops answering becomes a runtime_error after 30 seconds rather than a hung
    // test.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // GET and DELETE never send a body, even when one is passed. libcurl does not copy POSTFIELDS,
    // so `body` must outlive curl_easy_perform, which it does as a parameter. The explicit size
    // means no strlen is used, and an empty body still goes out with a zero length.
    if (method != "GET" && method != "DELETE") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }

    // Declared after the handle, so it is freed first, and only after the transfer that reads it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    auto add = [&list](const std::string& line) {
      // curl_slist_append takes the old list through release(), and reset() takes back ownership
      // of whatever list it returns.
      list.reset(curl_slist_append(list.release(), line.c_str()));
    };
    // An empty "Expect:" stops libcurl from adding "Expect: 100-continue" to bodied requests, so
    // each request goes out in one piece.
    add("Expect:");
    if (!cookie_.empty()) add("Cookie: parking_session=" + cookie_);
    // Caller lines come after the cookie, so tests add X-API-Key and similar headers per request.
    for (const std::string& line : headers) add(line);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    ClientAnswer answer;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HTTPClient::collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HTTPClient::collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    // Only transport failures such as a refused connection or a timeout throw. HTTP error statuses
    // come back in answer.status.
    if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
      throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    answer.status = int(status);
    // This runs on every answer, error statuses included, so a refused request can still replace
    // or clear the token.
    keepCookie(answer);
    return answer;
  }

  ClientAnswer get(const std::string& path) { return send("GET", path); }
  ClientAnswer post(const std::string& path, const std::string& body = "{}") {
    return send("POST", path, body);
  }
  ClientAnswer put(const std::string& path, const std::string& body) {
    return send("PUT", path, body);
  }
  ClientAnswer del(const std::string& path) { return send("DELETE", path); }

  // The session token the client holds, or empty.
  const std::string& cookie() const { return cookie_; }
  void setCookie(std::string token) { cookie_ = std::move(token); }

 private:
  // Returning the full byte count tells libcurl the chunk was consumed. Any other count aborts the
  // transfer.
  static std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<ClientAnswer*>(out)->body.append(data, size * count);
    return size * count;
  }

  // Called once per header line. The status line and the blank line that ends the headers have no
  // colon and are skipped. The split is at the first colon, so a value such as a URL keeps its own
  // colons. The name is kept as sent, leading spaces (not tabs) are stripped from the value, and
  // the trailing CR/LF is removed.
  static std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* out) {
    std::string_view line(data, size * count);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
      static_cast<ClientAnswer*>(out)->headers.emplace(std::string(line.substr(0, colon)),
                                                       std::string(value));
    }
    return size * count;
  }

  // Every Set-Cookie value that starts with "parking_session=" is read, and the last one wins.
  // Attributes after the first ';' are dropped, so expiry is never looked at. For example,
  // "parking_session=abc; Path=/; Max-Age=60" keeps "abc", and "parking_session=; Max-Age=0"
  // empties cookie_, so the next send carries no Cookie line.
  void keepCookie(const ClientAnswer& answer) {
    constexpr std::string_view kName = "parking_session=";
    auto [first, last] = answer.headers.equal_range("Set-Cookie");
    for (auto it = first; it != last; ++it) {
      std::string_view cookie = it->second;
      if (!cookie.starts_with(kName)) continue;
      cookie.remove_prefix(kName.size());
      cookie_ = std::string(cookie.substr(0, cookie.find(';')));
    }
  }

  std::string base_;
  // Empty means no session is held.
  std::string cookie_;
};

}  // namespace parking::testing
