/*
 * Serves the console's HTTP interface: Handler builds the route table once and wraps it in request
 * logging. A request runs through logRequests, then the Router, then the guards of its route, auth
 * first and admin inside it, and finally a member endpoint of this server. Every handler captures
 * this, so the server must outlive the handlers it returns. Static files come from the embedded
 * webFiles map, and the error helpers give every endpoint one JSON error shape.
 */
#include "parking/http.h"

#include <chrono>
#include <memory>

#include "parking/web_files.h"

namespace parking {

namespace {

// Used both to cut the asset name from the path and to keep asset requests out of the log.
constexpr std::string_view kAssetsPrefix = "/assets/";

// Matched by suffix, first hit wins; "data.json" falls through to application/octet-stream because
// it does not end in ".js".
std::string_view contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view contentType;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
  };
  for (const Type& type : kTypes) {
    if (name.ends_with(type.extension)) return type.contentType;
  }
  return "application/octet-stream";
}

}  // namespace

HTTPServer::HTTPServer(Service& service, Config cfg, Logger& logger, Clock clock)
    : service_(service), cfg_(std::move(cfg)), logger_(logger), now_(std::move(clock)) {}

// Each call builds a fresh table; the const shared_ptr lets every copy of the returned handler
// share one read-only table.
HandlerFunc HTTPServer::Handler() {
  auto table = std::make_shared<const Router>(routes());
  return logRequests([table](Request& r, Response& w) { table->Serve(r, w); });
}

// The route table. Guards: endpoint(...) has none, and the device endpoints
// check their key themselves.
Router HTTPServer::routes() {
  Router table;
  table.Handle("GET", "/healthz", endpoint(&HTTPServer::health));
  table.Handle("POST", "/api/login", endpoint(&HTTPServer::login));
  table.Handle("POST", "/api/device/lpr", endpoint(&HTTPServer::deviceLPR));
  table.Handle("POST", "/api/device/qr-exit", endpoint(&HTTPServer::deviceQRExit));

  auto session = [this](Endpoint e) { return auth(endpoint(e)); };
  table.Handle("GET", "/api/dashboard", session(&HTTPServer::dashboard));
  table.Handle("POST", "/api/logout", session(&HTTPServer::logout));
  table.Handle("POST", "/api/account/password", session(&HTTPServer::changePassword));
  table.Handle("POST", "/api/simulate/entry", session(&HTTPServer::simulateEntry));
  table.Handle("POST", "/api/simulate/exit", session(&HTTPServer::simulateExit));
  table.Handle("POST", "/api/simulate/qr-exit", session(&HTTPServer::simulateQRExit));
  table.Handle("POST", "/api/sessions/{id}/pay", session(&HTTPServer::pay));
  table.Handle("GET", "/api/cuts/preview", session(&HTTPServer::previewCut));
  table.Handle("GET", "/api/cuts", session(&HTTPServer::listCuts));
  table.Handle("GET", "/api/cuts/{id}", session(&HTTPServer::getCut));
  table.Handle("POST", "/api/cuts", session(&HTTPServer::closeCut));
  table.Handle("GET", "/api/sessions/{id}/qr.png", session(&HTTPServer::qrImage));
  table.Handle("POST", "/api/barriers/{lane}/open", session(&HTTPServer::openBarrier));

  // admin sits inside auth, so the session guard has loaded and attached the user before the
  // administrator check reads it.
  auto administrator = [this](Endpoint e) { return auth(admin(endpoint(e))); };
  table.Handle("GET", "/api/admin", administrator(&HTTPServer::administration));
  table.Handle("PUT", "/api/admin/settings", administrator(&HTTPServer::updateSettings));
  table.Handle("POST", "/api/admin/barriers", administrator(&HTTPServer::createBarrier));
  table.Handle("PUT", "/api/admin/barriers/{id}", administrator(&HTTPServer::updateBarrier));
  table.Handle("DELETE", "/api/admin/barriers/{id}", administrator(&HTTPServer::deleteBarrier));
  table.Handle("POST", "/api/admin/users", administrator(&HTTPServer::createUser));
  table.Handle("PUT", "/api/admin/users/{id}", administrator(&HTTPServer::updateUser));
  table.Handle("DELETE", "/api/admin/users/{id}", administrator(&HTTPServer::deleteUser));

  table.Handle("GET", "/assets/", endpoint(&HTTPServer::assets));
  table.Handle("GET", "/", endpoint(&HTTPServer::consolePage));
  return table;
}

// Binds a member endpoint to this server through its member pointer; the handler is valid only
// while the server lives.
HandlerFunc HTTPServer::endpoint(Endpoint e) {
  return [this, e](Request& r, Response& w) { (this->*e)(r, w); };
}

// The time covers the guards and the endpoint. The level check comes after the request, so with
// debug off no duration is computed.
HandlerFunc HTTPServer::logRequests(HandlerFunc next) {
  return [this, next = std::move(next)](Request& r, Response& w) {
    auto start = std::chrono::steady_clock::now();
    next(r, w);
    if (r.path.starts_with(kAssetsPrefix) || !logger_.Enabled(LogLevel::Debug)) return;
    Duration elapsed = std::chrono::steady_clock::now() - start;
    logger_.Debug("peticion HTTP", {{"method", r.method}, {"path", r.path}, {"duration", elapsed}});
  };
}

// The full error goes only to the log; the client always gets the same fixed message.
void HTTPServer::fail(Response& w, const Error& err) {
  logger_.Error("error HTTP", {{"error", err}});
  writeError(w, 500, "Error interno del sistema");
}

void HTTPServer::health(Request&, Response& w) { writeJSON(w, 200, Json{{"status", "ok"}}); }

// The lookup key is the path after the prefix: "/assets/app.css" looks up "app.css", and a missing
// name answers a plain-text 404.
void HTTPServer::assets(Request& r, Response& w) {
  const auto& files = webFiles();
  auto file = files.find(std::string_view(r.path).substr(kAssetsPrefix.size()));
  if (file == files.end()) {
    writePlainText(w, 404, "404 page not found");
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", std::string(contentTypeFor(file->first)));
  w.body.assign(file->second);
}

// Any path other than exactly "/" gets a 404, even when routed here.
void HTTPServer::consolePage(Request& r, Response& w) {
  if (r.path != "/") {
    writePlainText(w, 404, "404 page not found");
    return;
  }
  const auto& files = webFiles();
  auto page = files.find("index.html");
  if (page == files.end()) {
    writePlainText(w, 500, "interfaz no disponible");
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.body.assign(page->second);
}

void writeError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, Json{{"error", message}});
}

// Is walks the cause chain, so a wrapped named error still maps. The duplicate check comes first,
// so a chain holding both named errors answers 409.
void businessError(Response& w, const Error& err) {
  int status = 400;
  if (Is(err, ErrDuplicateEntry)) {
    status = 409;
  } else if (Is(err, ErrNotFound)) {
    status = 404;
  }
  writeError(w, status, err.message());
}

// A copy of the attached user, or a default User when no guard attached one.
User authenticatedUser(const Request& r) { return r.user.value_or(User{}); }

}  // namespace parking
