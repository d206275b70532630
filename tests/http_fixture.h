#pragma once
// The real HTTPServer over a ServiceFixture (real store, fake lane devices, a
// clock the test moves), served on a loopback port; clients log in over HTTP.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http_client.h"
#include "parking/http.h"
#include "peers/http_loopback.h"
#include "service_fixture.h"

namespace parking::testing {

inline constexpr const char* kDeviceKey = "clave-de-equipo-7Q";
inline constexpr const char* kUserPassword = "contrasena-de-prueba";

inline Config httpConfig() {
  Config cfg = fixtureConfig();
  cfg.DeviceAPIKey = kDeviceKey;
  return cfg;
}

// An answer with `status` and the JSON error message `error`; `what` names the case.
inline void expectError(const ClientAnswer& answer, int status, const std::string& error,
                        const std::string& what) {
  EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
  EXPECT_EQ(answer.error(), error) << what;
}

class HTTPFixture {
 public:
  explicit HTTPFixture(StoreLocation where = StoreLocation::Memory)
      : svc(httpConfig(), where),
        http(svc.service, svc.cfg, httpLog.logger(), [this] { return svc.clock.read(); }),
        server(http.Handler()) {}

  HTTPClient client() { return HTTPClient(server.port()); }

  // A client holding a fresh session of the user; fails the test if refused.
  HTTPClient loggedIn(const std::string& username, const std::string& password = kUserPassword) {
    HTTPClient c = client();
    ClientAnswer answer = c.post("/api/login", credentials(username, password));
    if (answer.status != 200) {
      throw std::runtime_error("log-in " + username + ": " + std::to_string(answer.status) + " " +
                               answer.body);
    }
    return c;
  }
  HTTPClient administrator() { return loggedIn(svc.cfg.AdminUser, svc.cfg.AdminPassword); }

  // An active user stored directly, displayed as "Caja <username>".
  User addUser(const std::string& username, const std::string& role) {
    User user;
    user.Username = username;
    user.DisplayName = "Caja " + username;
    user.Role = role;
    auto created = svc.store->CreateUser(svc.ctx, user, kUserPassword);
    if (!created) throw std::runtime_error("user " + username + ": " + created.error().message());
    return *created;
  }

  User storedUser(const std::string& id) {
    auto user = svc.store->GetUser(svc.ctx, id);
    if (!user) throw std::runtime_error("user " + id + ": " + user.error().message());
    return *user;
  }

  static std::string credentials(const std::string& username, const std::string& password) {
    return nlohmann::json{{"username", username}, {"password", password}}.dump();
  }

  // The HTTP layer's log, kept from debug level up.
  CapturedLog httpLog{LogLevel::Debug};
  ServiceFixture svc;
  HTTPServer http;
  LoopbackServer server;
};

}  // namespace parking::testing
