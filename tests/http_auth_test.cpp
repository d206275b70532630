// Console log-in sessions over real HTTP: the cookie, the session's life, the
// guards, log-out and password change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "http_fixture.h"

namespace parking {
namespace {

using testing::ClientAnswer;
using testing::HTTPClient;
using testing::HTTPFixture;
using testing::kUserPassword;
using testing::StoreLocation;

// kExpired answers a token the server does not hold: unknown, empty, logged out, past twelve
// hours, or issued by another server instance. kShutOut answers once, when the session's user can
// no longer be loaded as active.
constexpr const char* kExpired = "Sesion vencida";
constexpr const char* kShutOut = "Cuenta desactivada o eliminada";

// Twelve hours after 09:30:15 is 21:30:15 on the same day, which the Expires attribute must show.
// The token is 48 hex digits, and the client must keep exactly the captured value.
TEST(HTTPAuth, LogInSetsTheSessionCookieForTwelveHours) {
  HTTPFixture f;
  HTTPClient c = f.client();
  ClientAnswer answer = c.post("/api/login", HTTPFixture::credentials("admin", "clave-de-prueba"));
  ASSERT_EQ(answer.status, 200) << answer.body;

  // The fixture's clock reads Friday 2025-03-14 09:30:15 UTC.
  std::smatch token;
  std::string cookie = answer.header("Set-Cookie");
  ASSERT_TRUE(std::regex_match(cookie, token,
                               std::regex("parking_session=([0-9a-f]{48}); Path=/; "
                                          "Expires=Fri, 14 Mar 2025 21:30:15 GMT; HttpOnly; "
                                          "SameSite=Strict")))
      << cookie;
  EXPECT_EQ(c.cookie(), token[1]);

  auto body = answer.json();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["user"]["username"], "admin");
  EXPECT_EQ(body["user"]["role"], "admin");
  EXPECT_EQ(body["user"]["active"], true);
  EXPECT_FALSE(body["user"].contains("password_hash"));
  EXPECT_EQ(c.get("/api/dashboard").status, 200);
}

// Two log-ins by one user get different tokens. Logging one out leaves the other valid.
TEST(HTTPAuth, EachLogInAddsASessionOfItsOwn) {
  HTTPFixture f;
  HTTPClient first = f.administrator();
  HTTPClient second = f.administrator();
  EXPECT_NE(first.cookie(), second.cookie());
  EXPECT_EQ(second.post("/api/logout").status, 200);
  EXPECT_EQ(first.get("/api/dashboard").status, 200);
}

// Keys are matched without regard to case, so Username and PASSWORD are accepted. An unknown key
// such as remember makes the whole body invalid, and no cookie is set.
TEST(HTTPAuth, LogInBodyKeysMatchWithoutRegardToCaseAndNoOthers) {
  HTTPFixture f;
  f.addUser("caja1", "operator");
  EXPECT_EQ(f.client()
                .post("/api/login", R"({"Username":"caja1","PASSWORD":"contrasena-de-prueba"})")
                .status,
            200);
  ClientAnswer extra = f.client().post(
      "/api/login", R"({"username":"caja1","password":"contrasena-de-prueba","remember":true})");
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(extra.error(), "Solicitud JSON invalida");
  EXPECT_FALSE(extra.hasHeader("Set-Cookie"));
}

// The inactive user is deactivated through the store directly. Every failing case gets the same
// status and byte-identical body, even empty fields, which answer 401 rather than 400. Failures
// also record no event and write nothing at INFO level or above.
TEST(HTTPAuth, WrongCredentialsAreIndistinguishable) {
  HTTPFixture f;
  User inactive = f.addUser("inactivo", "operator");
  inactive.Active = false;
  ASSERT_TRUE(f.svc.store->UpdateUser(f.svc.ctx, inactive, "").has_value());
  f.addUser("caja1", "operator");
  std::size_t events = f.svc.events().size();

  struct Case {
    const char* what;
    const char* username;
    const char* password;
  } cases[] = {
      {"wrong password", "caja1", "contrasena-de-prueba!"},
      {"unknown user", "nadie", kUserPassword},
      {"inactive user", "inactivo", kUserPassword},
      {"empty body fields", "", ""},
  };
  for (const Case& c : cases) {
    ClientAnswer answer =
        f.client().post("/api/login", HTTPFixture::credentials(c.username, c.password));
    EXPECT_EQ(answer.status, 401) << c.what;
    EXPECT_EQ(answer.body, "{\"error\":\"usuario o contrasena incorrectos\"}\n") << c.what;
    EXPECT_FALSE(answer.hasHeader("Set-Cookie")) << c.what;
  }
  EXPECT_EQ(f.svc.events().size(), events);
  EXPECT_THAT(f.httpLog.text(),
              ::testing::Not(::testing::ContainsRegex("level=(INFO|WARN|ERROR)")));
}

// With no parking_session cookie the guard asks for a session. A cookie that is present but
// unknown, even an empty value, counts as expired.
TEST(HTTPAuth, GuardTellsAMissingCookieFromAnUnknownOne) {
  HTTPFixture f;
  HTTPClient c = f.client();
  ClientAnswer missing = c.get("/api/dashboard");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.error(), "Sesion requerida");

  for (const char* token : {"0123456789abcdef0123456789abcdef0123456789abcdef", ""}) {
    ClientAnswer unknown =
        c.send("GET", "/api/dashboard", "", {std::string("Cookie: parking_session=") + token});
    EXPECT_EQ(unknown.status, 401) << token;
    EXPECT_EQ(unknown.error(), kExpired) << token;
  }
}

// The session cookie is found after another cookie. The first parking_session value, the valid
// one, is the one that counts, since "otro" would be unknown.
TEST(HTTPAuth, GuardFindsTheSessionCookieAmongOthers) {
  HTTPFixture f;
  HTTPClient admin = f.administrator();
  HTTPClient other = f.client();
  ClientAnswer answer = other.send(
      "GET", "/api/dashboard", "",
      {"Cookie: theme=dark; parking_session=" + admin.cookie() + "; parking_session=otro"});
  EXPECT_EQ(answer.status, 200) << answer.body;
}

// The 11h59m request does not extend the session. One more minute reaches exactly twelve hours and
// is still accepted, but one second later it is expired. A second expired request is answered the
// same way.
TEST(HTTPAuth, SessionEndsTwelveHoursAfterLogInHoweverBusy) {
  HTTPFixture f;
  HTTPClient c = f.administrator();
  f.svc.clock.advance(std::chrono::hours(11) + std::chrono::minutes(59));
  EXPECT_EQ(c.get("/api/dashboard").status, 200);
  f.svc.clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(c.get("/api/dashboard").status, 200) << "valid at the very instant it expires";
  f.svc.clock.advance(std::chrono::seconds(1));
  for (int i = 0; i < 2; ++i) {
    ClientAnswer answer = c.get("/api/dashboard");
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.error(), kExpired);
  }
}

// Max-Age=0 tells the browser to drop the cookie. Re-sending the old token shows the server forgot
// it too. Log-out itself needs a session.
TEST(HTTPAuth, LogOutClearsTheCookieAndForgetsTheToken) {
  HTTPFixture f;
  HTTPClient c = f.administrator();
  std::string token = c.cookie();
  ClientAnswer out = c.post("/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(out.header("Set-Cookie"), "parking_session=; Path=/; Max-Age=0; HttpOnly");

  c.setCookie(token);
  ClientAnswer stale = c.get("/api/dashboard");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.error(), kExpired);

  ClientAnswer without = f.client().post("/api/logout");
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.error(), "Sesion requerida");
}

// An administrator's change reaches the user's next request; the refused
// request drops the session.
TEST(HTTPAuth, DeactivatedOrDeletedUserIsShutOutAtTheNextRequest) {
  HTTPFixture f;
  HTTPClient admin = f.administrator();
  // ASSERT_LT 300 accepts both the 200 from the update and the 204 from the delete.
  for (const char* change : {"deactivate", "delete"}) {
    User op = f.addUser(std::string("op-") + change, "operator");
    HTTPClient c = f.loggedIn(op.Username);
    ClientAnswer changed = std::string(change) == "delete"
                               ? admin.del("/api/admin/users/" + op.ID)
                               : admin.put("/api/admin/users/" + op.ID,
                                           nlohmann::json{{"username", op.Username},
                                                          {"display_name", op.DisplayName},
                                                          {"role", "operator"},
                                                          {"active", false}}
                                               .dump());
    ASSERT_LT(changed.status, 300) << change << changed.body;

    ClientAnswer first = c.get("/api/dashboard");
    EXPECT_EQ(first.status, 401) << change;
    EXPECT_EQ(first.error(), kShutOut) << change;
    EXPECT_EQ(c.get("/api/dashboard").error(), kExpired) << change;
  }
}

// The role is read again at each request. After the demotion the administration route answers 403,
// yet the same session still opens the dashboard.
TEST(HTTPAuth, AdministrationNeedsTheAdministratorRoleAtEveryRequest) {
  HTTPFixture f;
  User other = f.addUser("jefa", "admin");
  HTTPClient c = f.loggedIn("jefa");
  EXPECT_EQ(c.get("/api/admin").status, 200);

  HTTPClient admin = f.administrator();
  ASSERT_EQ(admin
                .put("/api/admin/users/" + other.ID,
                     R"({"username":"jefa","display_name":"Jefa","role":"operator","active":true})")
                .status,
            200);
  ClientAnswer refused = c.get("/api/admin");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "Se requiere acceso de administrador");
  EXPECT_EQ(c.get("/api/dashboard").status, 200) << "the session stays valid";
}

// The refusals are a seven-character new password, a wrong current password, and an unknown key
// named new. None of them changes the password. After the change both existing sessions stay
// valid, and only the new password logs in.
TEST(HTTPAuth, PasswordChangeKeepsEverySession) {
  HTTPFixture f;
  f.addUser("caja1", "operator");
  HTTPClient c = f.loggedIn("caja1");
  HTTPClient other = f.loggedIn("caja1");

  struct Case {
    const char* body;
    int status;
    const char* error;
  } refusals[] = {
      {R"({"current_password":"contrasena-de-prueba","new_password":"1234567"})", 400,
       "la nueva contrasena debe tener al menos ocho caracteres"},
      {R"({"current_password":"otra-cosa","new_password":"nueva-clave-1"})", 400,
       "la contrasena actual es incorrecta"},
      {R"({"current_password":"contrasena-de-prueba","new":"nueva-clave-1"})", 400,
       "Solicitud JSON invalida"},
  };
  for (const Case& refusal : refusals) {
    ClientAnswer answer = c.post("/api/account/password", refusal.body);
    EXPECT_EQ(answer.status, refusal.status) << refusal.body;
    EXPECT_EQ(answer.error(), refusal.error) << refusal.body;
  }

  ClientAnswer changed =
      c.post("/api/account/password",
             R"({"current_password":"contrasena-de-prueba","new_password":"nueva-clave-1"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(c.get("/api/dashboard").status, 200);
  EXPECT_EQ(other.get("/api/dashboard").status, 200);
  EXPECT_EQ(f.client().post("/api/login", HTTPFixture::credentials("caja1", kUserPassword)).status,
            401);
  EXPECT_NO_THROW(f.loggedIn("caja1", "nueva-clave-1"));
}

// A database failure at log-in is an internal error; while reloading the
// user it counts as a deleted account.
TEST(HTTPAuth, DatabaseFailureFailsTheLogInAndShutsSessionsOut) {
  // Renaming the users table makes every user query fail. Log-in then answers 500 and is logged at
  // ERROR, while the guard treats the unloadable user as shut out. Once the table is restored, the
  // session is already gone, so the same token counts as expired.
  HTTPFixture f(StoreLocation::File);
  HTTPClient c = f.administrator();
  f.svc.runSQL("ALTER TABLE users RENAME TO users_gone");

  ClientAnswer login =
      f.client().post("/api/login", HTTPFixture::credentials("admin", "clave-de-prueba"));
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.error(), "Error interno del sistema");
  EXPECT_THAT(f.httpLog.text(), ::testing::HasSubstr("level=ERROR msg=\"error HTTP\" error="));

  ClientAnswer guarded = c.get("/api/dashboard");
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.error(), kShutOut);
  f.svc.runSQL("ALTER TABLE users_gone RENAME TO users");
  EXPECT_EQ(c.get("/api/dashboard").error(), kExpired);
}

// A second HTTPServer shares the same service, configuration and clock. It still does not
// recognise the first server's token, so sessions live in each server instance rather than in what
// they share.
TEST(HTTPAuth, SessionsDoNotOutliveTheServer) {
  HTTPFixture f;
  HTTPClient c = f.administrator();
  HTTPServer restarted(f.svc.service, f.svc.cfg, f.httpLog.logger(),
                       [&f] { return f.svc.clock.read(); });
  testing::LoopbackServer server(restarted.Handler());
  HTTPClient again(server.port());
  again.setCookie(c.cookie());
  ClientAnswer answer = again.get("/api/dashboard");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.error(), kExpired);
}

// The log records the log-in path, but none of the old, new or wrong passwords, nor the session
// token.
TEST(HTTPAuth, PasswordsAndTokensNeverReachTheLog) {
  HTTPFixture f;
  f.addUser("caja1", "operator");
  HTTPClient c = f.loggedIn("caja1");
  std::string token = c.cookie();
  c.post("/api/account/password",
         R"({"current_password":"contrasena-de-prueba","new_password":"nueva-clave-1"})");
  f.client().post("/api/login", HTTPFixture::credentials("caja1", "clave-equivocada"));
  c.post("/api/logout");

  std::string log = f.httpLog.text();
  EXPECT_THAT(log, ::testing::HasSubstr("path=/api/login"));
  for (const std::string& secret : {std::string(kUserPassword), std::string("nueva-clave-1"),
                                    std::string("clave-equivocada"), token}) {
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace parking
