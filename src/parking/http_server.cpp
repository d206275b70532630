#include "parking/http_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "parking/address.h"
#include "parking/text.h"

namespace parking {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Requests served on one connection before it is closed (the client reconnects).
constexpr std::size_t kRequestsPerConnection = 100;
// Request line and headers together.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Answer bytes gathered before they are sent: the transport writes an answer's
// status line, headers and body in separate calls.
constexpr std::size_t kWriteBuffer = 16384;
// After answering a request whose body was left unread, how long what the
// client still sends is read and dropped before the connection closes.
constexpr milliseconds kUnreadInputGrace{500};

// Headers that the transport adds to each request for its own use.
constexpr std::array<const char*, 4> kTransportHeaders = {"REMOTE_ADDR", "REMOTE_PORT",
                                                          "LOCAL_ADDR", "LOCAL_PORT"};

bool sameName(std::string_view a, std::string_view b) {
  HeaderNameLess less;
  return !less(a, b) && !less(b, a);
}

int pollFor(int fd, short events, milliseconds limit) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, int(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// One connection's bytes. Reads go through a buffer and, while a deadline is
// set (the request line and headers), wait only until it and end after
// kMaxHeaderBytes; otherwise they wait without limit. Writes are gathered up to
// kWriteBuffer and sent by flush(), or before the next read waits for the
// client; sending waits without limit. Both end when the socket is shut down.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  void limitHeaders(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    headerBytes_ = 0;
  }
  void endHeaders() { deadline_.reset(); }

  // Waits up to `limit` for the first byte of the next request.
  bool awaitRequest(milliseconds limit) { return begin_ < end_ || pollFor(fd_, POLLIN, limit) > 0; }

  bool is_readable() const override {
    return begin_ < end_ || pollFor(fd_, POLLIN, milliseconds(0)) > 0;
  }
  bool is_writable() const override { return pollFor(fd_, POLLOUT, milliseconds(0)) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (deadline_) {
      if (headerBytes_ == kMaxHeaderBytes) return -1;
      size = std::min(size, kMaxHeaderBytes - headerBytes_);
    }
    if (begin_ == end_) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    if (deadline_) headerBytes_ += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (pending_.size() + size > kWriteBuffer) {
      if (!flush()) return -1;
      if (size > kWriteBuffer) return sendAll(ptr, size) ? ssize_t(size) : -1;
    }
    pending_.append(ptr, size);
    return ssize_t(size);
  }

  // Sends the gathered bytes; false once the connection is broken.
  bool flush() {
    bool sent = sendAll(pending_.data(), pending_.size());
    pending_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    describe(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    describe(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool sendAll(const char* ptr, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += std::size_t(n);
    }
    return true;
  }

  ssize_t fill() {
    // A client that waits for an interim answer (100 Continue) before it
    // sends the body must get it first.
    if (!pending_.empty() && !flush()) return -1;
    if (deadline_) {
      auto left = std::chrono::ceil<milliseconds>(*deadline_ - SteadyClock::now());
      if (left <= milliseconds(0) || pollFor(fd_, POLLIN, left) <= 0) return -1;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      begin_ = 0;
      end_ = std::size_t(n);
    }
    return n;
  }

  template <class Query>
  void describe(Query query, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
  }

  int fd_;
  std::array<char, 16384> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string pending_;
  std::optional<SteadyClock::time_point> deadline_;
  std::size_t headerBytes_ = 0;
};

// Answers the client first, then reads and drops what it still sends for a
// short while, so that closing with unread input does not reset the
// connection before the client has read the answer.
void closeAfterUnreadInput(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = SteadyClock::now() + kUnreadInputGrace;
  std::array<char, 16384> discard;
  for (;;) {
    auto left = std::chrono::ceil<milliseconds>(until - SteadyClock::now());
    if (left <= milliseconds(0) || pollFor(fd, POLLIN, left) <= 0) return;
    if (::recv(fd, discard.data(), discard.size(), 0) <= 0) return;
  }
}

enum class BodyKind { None, Readable, Unreadable };

// Whether a request carries a body, and whether the transport can read it.
BodyKind bodyKind(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) {
    return sameName(req.get_header_value("Transfer-Encoding"), "chunked") ? BodyKind::Readable
                                                                          : BodyKind::Unreadable;
  }
  if (!req.has_header("Content-Length")) return BodyKind::None;
  auto length = parseInt64(req.get_header_value("Content-Length"));
  if (!length || *length < 0) return BodyKind::Unreadable;
  return *length == 0 ? BodyKind::None : BodyKind::Readable;
}

bool carriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void setListenerOptions(socket_t sock) {
  // Only SO_REUSEADDR: a port that another process listens on must stay taken.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int no = 0;
  ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

}  // namespace

class WebServer::Impl final : public httplib::Server {
 public:
  Impl(HandlerFunc handler, ServerTimeouts timeouts)
      : handler_(std::move(handler)), timeouts_(timeouts) {
    new_task_queue = [this] { return new ThreadPerConnection(*this); };
    set_socket_options(setListenerOptions);
    set_read_timeout(0, 0);
    set_write_timeout(0, 0);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeouts.idle).count());
    set_keep_alive_max_count(kRequestsPerConnection);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (carriesBody(req.method)) return HandlerResponse::Unhandled;
      dispatch(req, res, nullptr);
      return HandlerResponse::Handled;
    });
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
    const std::string anyPath = "[\\s\\S]*";
    Post(anyPath, withBody);
    Put(anyPath, withBody);
    Patch(anyPath, withBody);
    Delete(anyPath, withBody);
  }

  Status listen(const std::string& address) {
    auto parts = splitHostPort(address);
    auto port = parts ? parseInt64(parts->second) : std::nullopt;
    if (!port || *port < 0 || *port > 65535) {
      return Fail(fmt::format("direccion de escucha invalida: {}", quote(address)));
    }
    // An empty host means every interface: IPv6 and IPv4 together where the
    // system has IPv6, IPv4 alone otherwise.
    std::vector<std::string> hosts = {parts->first};
    if (parts->first.empty()) hosts = {"::", "0.0.0.0"};
    int error = 0;
    for (const std::string& host : hosts) {
      errno = 0;
      if (*port == 0) {
        port_ = bind_to_any_port(host);
      } else if (bind_to_port(host, int(*port))) {
        port_ = int(*port);
      }
      if (port_ > 0) {
        // The transport listens with a backlog of 5, too short for a burst of
        // devices and browser connections.
        ::listen(svr_sock_, SOMAXCONN);
        return {};
      }
      error = errno;
    }
    return Fail(fmt::format("no se pudo escuchar en {}: {}", address,
                            std::error_code(error, std::generic_category()).message()));
  }

  int port() const { return port_; }

  Status serve() {
    bool stopped = listen_after_bind();
    std::lock_guard lock(mu_);
    if (stopped || closing_) return {};
    svr_sock_ = INVALID_SOCKET;  // the transport closed it when accepting failed
    return Fail("el servidor dejo de aceptar conexiones");
  }

  Status shutdownGracefully(const Context& ctx) {
    stopListening();
    std::unique_lock lock(mu_);
    closing_ = true;
    for (Connection* conn : connections_) {
      if (conn->idle) ::shutdown(conn->stream.socket(), SHUT_RDWR);
    }
    auto drained = [this] { return threads_ == 0; };
    if (auto deadline = ctx.Deadline()) {
      drained_.wait_until(lock, *deadline, drained);
    } else {
      drained_.wait(lock, drained);
    }
    if (drained()) return {};
    lock.unlock();
    requests_.Cancel();
    return Fail(ctx.Err().value_or(Error("context deadline exceeded")));
  }

  // Ends everything at once and waits for the connections' threads.
  void closeAll() {
    stopListening();
    requests_.Cancel();
    std::unique_lock lock(mu_);
    closing_ = true;
    for (Connection* conn : connections_) ::shutdown(conn->stream.socket(), SHUT_RDWR);
    drained_.wait(lock, [this] { return threads_ == 0; });
  }

 private:
  struct Connection {
    explicit Connection(int fd) : stream(fd) {}
    ConnectionStream stream;
    bool idle = true;  // guarded by mu_
    bool headersRead = false;
    bool closeAfterResponse = false;
    // The request's Content-Type, kept from the transport, which would
    // otherwise parse multipart bodies itself.
    std::string contentType;
  };

  static thread_local Connection* current_;

  // Starts a thread for each accepted connection.
  class ThreadPerConnection final : public httplib::TaskQueue {
   public:
    explicit ThreadPerConnection(Impl& server) : server_(server) {}
    void enqueue(std::function<void()> task) override { server_.startThread(std::move(task)); }
    void shutdown() override {}

   private:
    Impl& server_;
  };

  void startThread(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      ++threads_;
    }
    auto run = [this, task = std::move(task)] {
      task();
      std::lock_guard lock(mu_);
      --threads_;
      drained_.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      run();  // no thread to spare: serve this connection on the accepting thread
    }
  }

  bool process_and_close_socket(socket_t sock) override {
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Connection conn(sock);
    if (track(conn)) {
      current_ = &conn;
      serveConnection(conn);
      current_ = nullptr;
      untrack(conn);
    }
    ::close(sock);
    return true;
  }

  void serveConnection(Connection& conn) {
    for (std::size_t served = 0; served < keep_alive_max_count_; ++served) {
      auto accepted = SteadyClock::now();
      if (!conn.stream.awaitRequest(served == 0 ? timeouts_.header : timeouts_.idle) ||
          !setIdle(conn, false)) {
        return;
      }
      conn.stream.limitHeaders((served == 0 ? accepted : SteadyClock::now()) + timeouts_.header);
      conn.headersRead = false;
      bool clientClosing = false;
      bool answered =
          process_request(conn.stream, served + 1 == keep_alive_max_count_, clientClosing,
                          [&](httplib::Request& req) { prepare(conn, req); });
      if (!conn.stream.flush()) return;
      if (conn.closeAfterResponse) {
        closeAfterUnreadInput(conn.stream.socket());
        return;
      }
      // A request whose head was malformed, too large or too slow leaves the
      // rest of the stream unreadable as requests.
      if (!answered || !conn.headersRead || clientClosing || !setIdle(conn, true)) return;
    }
  }

  // Runs once the request's headers are read, before its body and its route.
  void prepare(Connection& conn, httplib::Request& req) {
    conn.stream.endHeaders();
    conn.headersRead = true;
    conn.closeAfterResponse = false;
    conn.contentType = req.get_header_value("Content-Type");
    req.headers.erase("Content-Type");
    for (const char* name : kTransportHeaders) req.headers.erase(name);
    req.ranges.clear();
  }

  void dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
    Connection& conn = *current_;
    Request r;
    r.method = req.method;
    r.target = req.target;
    r.path = percentDecode(std::string_view(req.target).substr(0, req.target.find('?')));
    r.headers.insert(req.headers.begin(), req.headers.end());
    if (!conn.contentType.empty()) r.headers.emplace("Content-Type", conn.contentType);
    r.context = requests_;
    BodyKind body = bodyKind(req);
    bool consumed = body == BodyKind::None;
    bool attempted = false;
    r.readBody = [&](const BodySink& sink) {
      if (std::exchange(attempted, true) || body == BodyKind::Unreadable) return false;
      if (body == BodyKind::None) return true;
      if (reader == nullptr) return false;
      consumed = (*reader)(
          [&](const char* data, size_t length) { return sink(std::string_view(data, length)); });
      return consumed;
    };
    Response w;
    try {
      handler_(r, w);
    } catch (const std::exception&) {
      w = Response();
      writePlainText(w, 500, "Internal Server Error");
      consumed = false;
    }
    if (!consumed) {
      conn.closeAfterResponse = true;
      w.setHeader("Connection", "close");
    }
    res.status = w.status;
    for (auto& [name, value] : w.headers) {
      if (!sameName(name, "Content-Type")) res.set_header(name, value);
    }
    std::string contentType = w.header("Content-Type");
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    res.body = std::move(w.body);
  }

  bool track(Connection& conn) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    connections_.insert(&conn);
    return true;
  }

  void untrack(Connection& conn) {
    std::lock_guard lock(mu_);
    connections_.erase(&conn);
  }

  // False once the server is closing: the connection then ends.
  bool setIdle(Connection& conn, bool idle) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    conn.idle = idle;
    return true;
  }

  void stopListening() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }

  HandlerFunc handler_;
  ServerTimeouts timeouts_;
  int port_ = 0;
  Context requests_ = Context::Background().WithCancel();

  std::mutex mu_;
  std::condition_variable drained_;
  std::set<Connection*> connections_;
  std::size_t threads_ = 0;
  bool closing_ = false;
};

thread_local WebServer::Impl::Connection* WebServer::Impl::current_ = nullptr;

WebServer::WebServer(HandlerFunc handler, ServerTimeouts timeouts)
    : impl_(std::make_unique<Impl>(std::move(handler), timeouts)) {}

WebServer::~WebServer() { impl_->closeAll(); }

Status WebServer::Listen(const std::string& address) { return impl_->listen(address); }

int WebServer::Port() const { return impl_->port(); }

Status WebServer::Serve() { return impl_->serve(); }

Status WebServer::Shutdown(const Context& ctx) { return impl_->shutdownGracefully(ctx); }

}  // namespace parking
