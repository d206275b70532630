#pragma once
// The HTTP interface of the facility: the route table with the guard of each
// route, request logging, the console's embedded files, and the helpers
// through which every endpoint reads a JSON body and writes its answer.
// Endpoints hold no parking rules: each decodes its input, calls one
// operation of the Service and maps the outcome to a status and a JSON body.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "parking/config.h"
#include "parking/errors.h"
#include "parking/http_router.h"
#include "parking/log.h"
#include "parking/records.h"
#include "parking/service.h"

namespace parking {

class HTTPServer {
 public:
  // `clock` tells when a console log-in session expires.
  HTTPServer(Service& service, Config cfg, Logger& logger, Clock clock = systemNow);

  // The root handler: the route table, built once, wrapped in request logging.
  HandlerFunc Handler();

 private:
  using Endpoint = void (HTTPServer::*)(Request& r, Response& w);

  Router routes();
  // A route without a guard (endpoints that check a device key do it themselves).
  HandlerFunc endpoint(Endpoint e);
  HandlerFunc logRequests(HandlerFunc next);
  // Answers an unexpected error with 500 and logs it; its text never reaches the client.
  void fail(Response& w, const Error& err);

  void health(Request& r, Response& w);
  void assets(Request& r, Response& w);
  void consolePage(Request& r, Response& w);

  // Console log-in sessions (http_auth.cpp).
  struct authSession {
    std::string UserID;
    Time Expires;
  };
  // The session guard: a request passes with its user loaded and attached.
  HandlerFunc auth(HandlerFunc next);
  // The administrator guard, always inside auth.
  HandlerFunc admin(HandlerFunc next);
  // The user id of a live session; an expired one is dropped.
  std::optional<std::string> sessionUser(const std::string& token);
  void dropSession(const std::string& token);
  void login(Request& r, Response& w);
  void logout(Request& r, Response& w);
  void changePassword(Request& r, Response& w);

  // Operation endpoints (http_operation.cpp).
  void dashboard(Request& r, Response& w);
  void simulateEntry(Request& r, Response& w);
  void simulateExit(Request& r, Response& w);
  void simulateQRExit(Request& r, Response& w);
  void pay(Request& r, Response& w);
  void previewCut(Request& r, Response& w);
  void listCuts(Request& r, Response& w);
  void getCut(Request& r, Response& w);
  void closeCut(Request& r, Response& w);
  void qrImage(Request& r, Response& w);
  void openBarrier(Request& r, Response& w);

  // Administration endpoints (http_admin.cpp).
  void administration(Request& r, Response& w);
  void updateSettings(Request& r, Response& w);
  void createBarrier(Request& r, Response& w);
  void updateBarrier(Request& r, Response& w);
  void deleteBarrier(Request& r, Response& w);
  void createUser(Request& r, Response& w);
  void updateUser(Request& r, Response& w);
  void deleteUser(Request& r, Response& w);

  // Device API (http_device.cpp).
  bool deviceAuthorized(const Request& r) const;
  void deviceLPR(Request& r, Response& w);
  void deviceQRExit(Request& r, Response& w);

  Service& service_;
  Config cfg_;
  Logger& logger_;
  // Log-in token -> session; mu_ guards it and is held for single map
  // operations only, never across a database call or a password hash.
  std::map<std::string, authSession> sessions_;
  std::mutex mu_;
  Clock now_;
};

// Answers `status` with `value` as JSON and a line end.
void writeJSON(Response& w, int status, const Json& value);
// Answers `status` with the error body {"error": message}.
void writeError(Response& w, int status, std::string_view message);
// Answers the error of a business operation with its full message: 409 for a
// duplicate entry, 404 for a missing record, 400 for everything else.
void businessError(Response& w, const Error& err);

// The console user that the session guard placed in the request, or an empty
// User (all fields empty, not active) when there is none.
User authenticatedUser(const Request& r);

// One JSON key of a request body and the field of the input record it fills.
// Each input record declares its table once, beside the record:
//   constexpr JsonField<loginInput> kLoginFields[] = {
//       {"username", &loginInput::Username}, {"password", &loginInput::Password}};
template <class Record>
struct JsonField {
  std::string_view key;
  std::variant<std::string Record::*, int64_t Record::*, bool Record::*> member;
};

// A JsonField bound to one record's field.
struct JsonTarget {
  std::string_view key;
  std::variant<std::string*, int64_t*, bool*> field;
};

// decodeJSON over fields already bound to their record.
bool decodeJSONInto(Request& r, Response& w, std::span<const JsonTarget> targets);

// Reads the request body into `target` through its field table. On false the
// request has been answered (400 "Solicitud JSON invalida") and the endpoint
// returns at once.
template <class Record, std::size_t N>
bool decodeJSON(Request& r, Response& w, Record& target, const JsonField<Record> (&fields)[N]) {
  std::array<JsonTarget, N> targets;
  for (std::size_t i = 0; i < N; ++i) {
    targets[i].key = fields[i].key;
    std::visit([&](auto member) { targets[i].field = &(target.*member); }, fields[i].member);
  }
  return decodeJSONInto(r, w, targets);
}

}  // namespace parking
