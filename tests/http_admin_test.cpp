// The administration endpoints over real HTTP: their guard, the settings,
// users and lanes, and the rule that keeps an administrator's own access.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_fixture.h"

namespace parking {
namespace {

using nlohmann::json;
using testing::ClientAnswer;
using testing::expectError;
using testing::HTTPClient;
using testing::HTTPFixture;

class HTTPAdmin : public ::testing::Test {
 protected:
  HTTPFixture f;
  HTTPClient admin = f.administrator();
  User self = f.storedUser(admin.get("/api/dashboard").json()["current_user"]["id"]);
};

// Each route is tried with an empty JSON object as its body. No session gives 401 and an
// operator's session gives 403, so the guard answers before the body is parsed or validated. The
// DELETE on the administrator's own path must be refused before anything is removed.
TEST_F(HTTPAdmin, EveryRouteNeedsAnActiveAdministrator) {
  f.addUser("caja1", "operator");
  HTTPClient op = f.loggedIn("caja1");
  HTTPClient nobody = f.client();
  const std::string userPath = "/api/admin/users/" + self.ID;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/admin"},
      {"PUT", "/api/admin/settings"},
      {"POST", "/api/admin/barriers"},
      {"PUT", "/api/admin/barriers/entry-main"},
      {"DELETE", "/api/admin/barriers/entry-main"},
      {"POST", "/api/admin/users"},
      {"PUT", userPath},
      {"DELETE", userPath},
  };
  for (const auto& [method, path] : routes) {
    expectError(nobody.send(method, path, "{}"), 401, "Sesion requerida", method + " " + path);
    expectError(op.send(method, path, "{}"), 403, "Se requiere acceso de administrador",
                method + " " + path);
  }
  // The operator's DELETE on userPath was refused, so the administrator's account must still be
  // stored. The operator's own session also survives all of its 403 answers.
  EXPECT_NO_THROW(f.storedUser(self.ID));
  EXPECT_EQ(op.get("/api/dashboard").status, 200);
}

// The fixture starts with two lanes and one user, the administrator named admin. Each lane in the
// snapshot has a password_set flag in place of the password itself.
TEST_F(HTTPAdmin, SnapshotShowsSettingsLanesAndUsersWithoutPasswords) {
  ClientAnswer answer = admin.get("/api/admin");
  ASSERT_EQ(answer.status, 200);
  json snapshot = answer.json();
  EXPECT_EQ(snapshot["settings"]["facility_name"], "Estacionamiento Central");
  ASSERT_EQ(snapshot["barriers"].size(), 2u);
  EXPECT_FALSE(snapshot["barriers"][0].contains("password"));
  EXPECT_TRUE(snapshot["barriers"][0].contains("password_set"));
  ASSERT_EQ(snapshot["users"].size(), 1u);
  EXPECT_EQ(snapshot["users"][0]["username"], "admin");
}

// The response echoes the body exactly as sent, padding and lowercase currency included. The
// stored copy is normalised: "  Estacionamiento Norte " is kept as "Estacionamiento Norte", and
// "mxn" as "MXN".
TEST_F(HTTPAdmin, SettingsAnswerAsSentWhileTheStoredOnesAreTrimmed) {
  json sent = {{"facility_name", "  Estacionamiento Norte "},
               {"currency", "mxn"},
               {"rate_cents", 2500},
               {"free_minutes", 15},
               {"exit_grace_minutes", 20}};
  ClientAnswer saved = admin.put("/api/admin/settings", sent.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json(), sent);
  json stored = admin.get("/api/admin").json()["settings"];
  EXPECT_EQ(stored["facility_name"], "Estacionamiento Norte");
  EXPECT_EQ(stored["currency"], "MXN");

  // Both refused bodies start from the valid one, so each refusal has a single cause. An unknown
  // key counts as malformed JSON, while zero grace minutes fails validation. The comparison with
  // stored and the single settings_updated event show that neither refusal wrote anything.
  json extra = sent;
  extra["facility_name"] = "Otro";
  extra["tax_cents"] = 1;
  expectError(admin.put("/api/admin/settings", extra.dump()), 400, "Solicitud JSON invalida",
              "extra key");
  json invalid = sent;
  invalid["exit_grace_minutes"] = 0;
  expectError(admin.put("/api/admin/settings", invalid.dump()), 400,
              "los minutos configurados no son validos", "no grace");
  EXPECT_EQ(admin.get("/api/admin").json()["settings"], stored);
  EXPECT_EQ(f.svc.eventKinds(), std::vector<std::string>{"settings_updated"});
}

// The username is lowercased, so Caja2 becomes caja2. The requested active:false is ignored, since
// new users always start active. CAJA2 then collides with caja2, and a seven-character password is
// one short of the eight required.
TEST_F(HTTPAdmin, NewUsersAreActiveAndNamesAreUniqueWithoutRegardToCase) {
  ClientAnswer created = admin.post("/api/admin/users", R"({"username":"Caja2",
      "display_name":"Caja 2","role":"operator","password":"12345678","active":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["username"], "caja2");
  EXPECT_EQ(created.json()["active"], true);
  EXPECT_NO_THROW(f.loggedIn("caja2", "12345678"));

  expectError(admin.post("/api/admin/users", R"({"username":"CAJA2","display_name":"Otra",
      "role":"operator","password":"12345678"})"),
              400, "el nombre de usuario ya existe", "same name");
  expectError(admin.post("/api/admin/users", R"({"username":"caja3","display_name":"Caja 3",
      "role":"operator","password":"1234567"})"),
              400, "la contrasena debe tener al menos ocho caracteres", "short password");
  expectError(admin.put("/api/admin/users/nada", R"({"username":"nada","display_name":"Nada",
      "role":"operator","active":true})"),
              404, "registro no encontrado", "unknown user");
}

// The three bodies deactivate self, demote self to operator, and set role "Admin". The last is
// refused with the same message, so only the exact role string admin keeps access. None of the
// attempts changes the stored record.
TEST_F(HTTPAdmin, AdministratorKeepsTheirOwnAccessButMayChangeTheRest) {
  User other = f.addUser("jefa", "admin");
  const char* bodies[] = {
      R"({"username":"admin","display_name":"Admin","role":"admin","active":false})",
      R"({"username":"admin","display_name":"Admin","role":"operator","active":true})",
      R"({"username":"admin","display_name":"Admin","role":"Admin","active":true})",
  };
  for (const char* body : bodies) {
    expectError(admin.put("/api/admin/users/" + self.ID, body), 400,
                "no puede desactivar ni quitar su propio acceso de administrador", body);
  }
  User unchanged = f.storedUser(self.ID);
  EXPECT_TRUE(unchanged.Active);
  EXPECT_EQ(unchanged.Role, "admin");

  // bodies[1] demotes to operator. Replacing its first quoted "admin" (7 characters with the
  // quotes) swaps the username value for "jefa" and leaves the role as operator. Demoting a
  // different administrator is allowed.
  std::string demote = bodies[1];
  demote.replace(demote.find("\"admin\""), 7, "\"jefa\"");
  EXPECT_EQ(admin.put("/api/admin/users/" + other.ID, demote).status, 200);
  EXPECT_EQ(f.storedUser(other.ID).Role, "operator");

  // Self may change its own username and password as long as it stays an active admin. The same
  // session keeps working after the rename, and the new credentials log in.
  ClientAnswer renamed = admin.put("/api/admin/users/" + self.ID,
                                   R"({"username":"direccion","display_name":"Direccion",
      "role":"admin","password":"nueva-clave-9","active":true})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["username"], "direccion");
  EXPECT_EQ(admin.get("/api/admin").status, 200);
  EXPECT_NO_THROW(f.loggedIn("direccion", "nueva-clave-9"));
}

// Each successful DELETE answers 204 with an empty body and no Content-Type. Deleting the same
// path again answers 404. Deleting one's own account is refused separately with 400.
TEST_F(HTTPAdmin, DeletionsAnswer204WithNothingElse) {
  User op = f.addUser("caja1", "operator");
  auto lane = admin.post("/api/admin/barriers",
                         R"({"name":"Salida 2","direction":"exit","mode":"simulate"})");
  ASSERT_EQ(lane.status, 201) << lane.body;
  const std::string lanePath = "/api/admin/barriers/" + lane.json()["id"].get<std::string>();

  for (const std::string& path : {"/api/admin/users/" + op.ID, lanePath}) {
    ClientAnswer deleted = admin.del(path);
    EXPECT_EQ(deleted.status, 204) << path;
    EXPECT_EQ(deleted.body, "") << path;
    EXPECT_FALSE(deleted.hasHeader("Content-Type")) << path;
    expectError(admin.del(path), 404, "registro no encontrado", "again " + path);
  }
  expectError(admin.del("/api/admin/users/" + self.ID), 400, "no puede eliminar su propia cuenta",
              "self");
}

// The created id is "barrier-" followed by 16 hex digits. method comes back as PUT although the
// request never sent one. Neither password appears in any answer.
TEST_F(HTTPAdmin, LanesKeepStoredPasswordsWhenSentEmpty) {
  json lane = {{"name", "Entrada Norte"},
               {"direction", "entry"},
               {"mode", "http"},
               {"endpoint", "http://127.0.0.1:9/abrir"},
               {"username", "porton"},
               {"password", "clave-barrera"},
               {"camera_url", "http://127.0.0.1:9/camara"},
               {"camera_password", "clave-camara"},
               {"printer_mode", "none"},
               {"enabled", true}};
  ClientAnswer created = admin.post("/api/admin/barriers", lane.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = created.json()["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("barrier-[0-9a-f]{16}"));
  EXPECT_EQ(created.json()["method"], "PUT");
  EXPECT_FALSE(created.json().contains("password"));
  EXPECT_FALSE(created.json().contains("camera_password"));

  // Empty password fields on an update keep the stored secrets. This shows in the password_set
  // flags and in the record read straight from the store.
  lane["name"] = "Entrada Norte 2";
  lane["password"] = "";
  lane["camera_password"] = "";
  ClientAnswer updated = admin.put("/api/admin/barriers/" + id, lane.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["name"], "Entrada Norte 2");
  EXPECT_EQ(updated.json()["password_set"], true);
  EXPECT_EQ(updated.json()["camera_password_set"], true);
  auto stored = f.svc.store->GetBarrier(f.svc.ctx, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Password, "clave-barrera");
  EXPECT_EQ(stored->CameraPassword, "clave-camara");

  json bad = lane;
  bad["direction"] = "norte";
  expectError(admin.post("/api/admin/barriers", bad.dump()), 400,
              "la direccion de la barrera no es valida", "direction");
  // The copy keeps camera_url, which the lane just updated already uses, so creating a second lane
  // with it is refused.
  json sameCamera = lane;
  sameCamera["name"] = "Entrada Sur";
  expectError(admin.post("/api/admin/barriers", sameCamera.dump()), 400,
              "la camara LPR ya esta asignada a otra barrera", "camera");
  // camera_url is cleared so that the camera conflict with the existing lane cannot answer first.
  // The 404 then comes from the unknown id alone.
  json unknown = lane;
  unknown["camera_url"] = "";
  expectError(admin.put("/api/admin/barriers/barrier-0000000000000000", unknown.dump()), 404,
              "registro no encontrado", "unknown lane");
  json extra = lane;
  extra["secret"] = "x";
  expectError(admin.put("/api/admin/barriers/" + id, extra.dump()), 400, "Solicitud JSON invalida",
              "extra key");
}

}  // namespace
}  // namespace parking
