/*
 * An accept thread gives each connection a worker thread. The worker reads requests, records each
 * one under the peer's mutex, and hands it to the handler together with the shared connection.
 * Afterwards the connection's state_ tells the worker whether the handler answered in full, in
 * which case it reads the next request. If not, the worker only waits for the connection to end.
 * When Digest is required, requests must answer a nonce issued by this peer before the handler
 * sees them.
 */
#include "peers/http_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "parking/http_client.h"
#include "parking/random.h"
#include "parking/text.h"

namespace parking::testing {

namespace {

// A request whose head or body goes past these sizes is treated as malformed, which ends its
// connection.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The name=value pairs of a Digest credentials header (after "Digest ").
std::map<std::string, std::string> digestParams(std::string_view text) {
  // Example: `username="a\"b", nc=00000001` gives username `a"b` and nc `00000001`. Names are
  // lower-cased, escapes are undone only inside quotes, and a repeated name keeps its last value.
  std::map<std::string, std::string> params;
  std::size_t pos = 0;
  auto skip = [&](std::string_view chars) {
    while (pos < text.size() && chars.find(text[pos]) != std::string_view::npos) ++pos;
  };
  while (true) {
    skip(" \t,");
    auto eq = text.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::string name = toLower(trimSpace(text.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value += text[pos];
      }
      // Steps past the closing quote. If the quote is missing, pos passes the end, find returns
      // npos, and the loop stops.
      ++pos;
    } else {
      auto end = std::min(text.find(',', pos), text.size());
      value = trimSpace(text.substr(pos, end - pos));
      pos = end;
    }
    params[name] = value;
  }
  return params;
}

// Reads one request from `fd`; `pending` keeps bytes that arrived past it.
// Nothing when the connection ended or the request was malformed.
std::optional<HttpRequest> readRequest(int fd, std::string& pending) {
  auto fill = [&] {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, std::size_t(n));
    return true;
  };
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHead || !fill()) return std::nullopt;
  }
  std::string_view head(pending.data(), headEnd);
  HttpRequest request;
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  auto firstSpace = requestLine.find(' ');
  auto lastSpace = requestLine.rfind(' ');
  // The request line needs at least two spaces. The target is everything between the first and the
  // last space, so "GET /a b HTTP/1.1" gives "/a b".
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return std::nullopt;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  // When the last line has no CRLF, substr with npos takes it up to the end of the head. A line
  // without a colon rejects the whole request.
  while (lineEnd != std::string_view::npos) {
    auto start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
  }
  std::size_t length = 0;
  if (auto declared = request.header("Content-Length")) {
    auto parsed = parseInt64(*declared);
    if (!parsed || *parsed < 0 || std::size_t(*parsed) > kMaxBody) return std::nullopt;
    length = std::size_t(*parsed);
  }
  // Bytes after this request's body stay in `pending` for the next call on the same connection.
  pending.erase(0, headEnd + 4);
  while (pending.size() < length) {
    if (!fill()) return std::nullopt;
  }
  request.body = pending.substr(0, length);
  pending.erase(0, length);
  return request;
}

// Waits until the client or the test ends a connection left unanswered.
void hold(int fd) {
  char scratch[4096];
  pollfd watch{fd, POLLIN, 0};
  // Waits with no timeout for end of stream or an error, which close() also causes by shutting the
  // socket down. Data the client still sends is read and dropped, and interrupted polls are
  // retried.
  while (::poll(&watch, 1, -1) >= 0 || errno == EINTR) {
    if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        ::recv(fd, scratch, sizeof scratch, 0) <= 0) {
      return;
    }
  }
}

std::string statusLine(int status, std::string_view reason) {
  return reason.empty() ? fmt::format("HTTP/1.1 {}\r\n", status)
                        : fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

std::string headerLines(const HttpHeaders& headers) {
  std::string text;
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t HttpRequest::headerCount(std::string_view name) const {
  return std::size_t(
      std::ranges::count_if(headers, [&](const auto& h) { return sameName(h.first, name); }));
}

HttpConnection::~HttpConnection() { ::close(fd_); }

bool HttpConnection::send(std::string_view bytes, State next) {
  // writing_ keeps whole messages from interleaving. mu_ is held only for the state change, so
  // close() can run while a write blocks.
  std::lock_guard writing(writing_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // The state is set before sending, so the worker sees Answered or Streaming even if the write
    // then fails.
    state_ = next;
  }
  return sendAll(fd_, bytes);
}

bool HttpConnection::respond(const HttpResponse& response) {
  std::string reason = response.reason.value_or(std::string(reasonPhrase(response.status)));
  std::string bytes = statusLine(response.status, reason) + headerLines(response.headers) +
                      fmt::format("Content-Length: {}\r\n\r\n", response.body.size()) +
                      response.body;
  return send(bytes, State::Answered);
}

bool HttpConnection::writeHead(int status, std::string_view reason, const HttpHeaders& headers) {
  return send(statusLine(status, reason) + headerLines(headers) + "\r\n", State::Streaming);
}

bool HttpConnection::write(std::string_view bytes) { return send(bytes, State::Streaming); }

void HttpConnection::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // shutdown rather than close keeps fd_ valid until the destructor. It also wakes a worker
    // blocked in recv or poll and makes later writes fail.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  ended_.notify_all();
}

bool HttpConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool HttpConnection::waitClosed(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, bound, [&] { return closed_; });
}

HttpHandler respondWith(HttpResponse response) {
  return [response = std::move(response)](
             const HttpRequest&, std::shared_ptr<HttpConnection> conn) { conn->respond(response); };
}

HttpPeer::HttpPeer(HttpHandler handler) : handler_(std::move(handler)) {
  acceptor_ = std::thread(&HttpPeer::acceptLoop, this);
}

HttpPeer::~HttpPeer() {
  // Stopping the listener ends acceptLoop before connections_ and workers_ are walked. Closing
  // each connection releases workers that are blocked reading or holding.
  listener_.stop();
  acceptor_.join();
  for (auto& conn : connections_) conn->close();
  for (auto& worker : workers_) worker.join();
}

void HttpPeer::requireDigest(std::string username, std::string password, std::string realm) {
  std::lock_guard lock(mu_);
  digest_ = Digest{std::move(username), std::move(password), std::move(realm)};
}

std::string HttpPeer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

std::vector<HttpRequest> HttpPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpPeer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void HttpPeer::acceptLoop() {
  // connections_ and workers_ are changed only on this thread until the destructor has joined it.
  for (int fd; (fd = listener_.accept()) >= 0;) {
    auto conn = std::make_shared<HttpConnection>(fd);
    connections_.push_back(conn);
    workers_.emplace_back(&HttpPeer::serve, this, conn);
  }
}

void HttpPeer::serve(std::shared_ptr<HttpConnection> conn) {
  std::string pending;
  while (auto request = readRequest(conn->fd_, pending)) {
    record(*request);
    if (!authorized(*request)) {
      // A 401 is sent with respond(), which keeps the connection open for the client's retry with
      // credentials.
      challenge(*conn);
      continue;
    }
    {
      std::lock_guard lock(conn->mu_);
      // The state is reset for each request, so a handler that does nothing leaves Waiting and the
      // request is held unanswered.
      conn->state_ = HttpConnection::State::Waiting;
    }
    handler_(*request, conn);
    bool answered;
    {
      std::lock_guard lock(conn->mu_);
      answered = conn->state_ == HttpConnection::State::Answered;
    }
    if (!answered) {
      hold(conn->fd_);
      break;
    }
  }
  conn->close();
}

void HttpPeer::record(const HttpRequest& request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  arrived_.notify_all();
}

bool HttpPeer::authorized(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  if (!digest_) return true;
  auto credentials = request.header("Authorization");
  if (!credentials || credentials->size() < 7 || !sameName(credentials->substr(0, 7), "Digest ")) {
    return false;
  }
  auto params = digestParams(std::string_view(*credentials).substr(7));
  auto algorithm = params.find("algorithm");
  // The nonce must be one that challenge() issued, the uri must equal the target exactly, and qop
  // must be "auth". A missing algorithm counts as MD5.
  if (params["username"] != digest_->username || params["realm"] != digest_->realm ||
      !nonces_.contains(params["nonce"]) || params["uri"] != request.target ||
      params["qop"] != "auth" || params["nc"].empty() || params["cnonce"].empty() ||
      (algorithm != params.end() && !sameName(algorithm->second, "MD5"))) {
    return false;
  }
  // Expected response = MD5(MD5(user:realm:password) : nonce : nc : cnonce : auth :
  // MD5(method:target)), all in lowercase hex.
  std::string secret = md5Hex(digest_->username + ":" + digest_->realm + ":" + digest_->password);
  std::string call = md5Hex(request.method + ":" + request.target);
  std::string expected = md5Hex(secret + ":" + params["nonce"] + ":" + params["nc"] + ":" +
                                params["cnonce"] + ":auth:" + call);
  return params["response"] == expected;
}

void HttpPeer::challenge(HttpConnection& conn) {
  std::string nonce = randomHex(16).value();
  std::string realm;
  {
    std::lock_guard lock(mu_);
    nonces_.insert(nonce);
    // digest_ is present here, because challenge() is reached only after authorized() found it
    // set.
    realm = digest_->realm;
  }
  conn.respond({401,
                "unauthorized\n",
                std::nullopt,
                {{"WWW-Authenticate",
                  fmt::format(R"(Digest realm={}, qop="auth", nonce="{}", algorithm=MD5)",
                              quote(realm), nonce)},
                 {"Content-Type", "text/plain"}}});
}

}  // namespace parking::testing
