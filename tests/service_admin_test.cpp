// The administration operations: the snapshot, and the changes to settings,
// users, passwords and lanes with their events and refusals.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "service_fixture.h"

namespace parking {
namespace {

using testing::ServiceFixture;
using testing::StoreLocation;

// Password of the seeded "admin" account; every signIn of "admin" here, and each ChangePassword
// test that changes it, relies on it matching.
const char* const kAdminPassword = "clave-de-prueba";

// Signs in through the service rather than reading the store, so the User it returns carries the
// ID and role the service gives the actor. It throws instead of asserting so it can initialise a
// variable, and any failure still ends the test.
User signIn(ServiceFixture& f, const std::string& username, const std::string& password) {
  auto user = f.service.Authenticate(f.ctx, username, password);
  if (!user) throw std::runtime_error("sign-in " + username + ": " + user.error().message());
  return *user;
}

// Builds a request with no ID. The service trims and lowercases Username and forces Active to true
// on creation, as EachSuccessWritesOneEventNamingTheActor shows.
User newUser(std::string username, std::string role) {
  User user;
  user.Username = std::move(username);
  user.DisplayName = "Persona de prueba";
  user.Role = std::move(role);
  user.Active = true;
  return user;
}

// Mode "simulate" needs no real controller. PrinterMode and Method stay empty so that
// CreateBarrier fills them by direction.
BarrierConfig newLane(std::string name, std::string direction) {
  BarrierConfig lane;
  lane.Name = std::move(name);
  lane.Direction = std::move(direction);
  lane.Mode = "simulate";
  lane.Enabled = true;
  return lane;
}

// Values the service accepts. RateCents 2500 differs from the configuration's 2000, so a read
// shows whether stored settings or the configuration were used.
Settings validSettings() {
  return {.FacilityName = "Plaza Norte",
          .Currency = "MXN",
          .RateCents = 2500,
          .FreeMinutes = 15,
          .ExitGraceMinutes = 20};
}

// Only the event fields that change between administration events. The defaulted == lets EXPECT_EQ
// compare whole vectors, and operator<< makes gtest print a mismatch readably.
struct WrittenEvent {
  std::string kind;
  std::string lane;
  std::string message;
  bool operator==(const WrittenEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const WrittenEvent& e) {
  return out << e.kind << " [" << e.lane << "] " << e.message;
}

// Besides collecting, this checks that no administration event names a stay or a plate, and that
// each one carries the fixture's start time, because these tests never move the clock.
std::vector<WrittenEvent> written(ServiceFixture& f) {
  std::vector<WrittenEvent> out;
  for (const Event& e : f.events()) {
    EXPECT_EQ(e.SessionID, "");
    EXPECT_EQ(e.Plate, "");
    EXPECT_EQ(e.CreatedAt, testing::kFixtureStart);
    out.push_back({e.Kind, e.Lane, e.Message});
  }
  return out;
}

// The error of a failed operation, nothing for a success.
template <class T>
std::optional<Error> refusal(const std::expected<T, Error>& result) {
  // Gives every refusal case a single return type, whatever its operation returns, so all the
  // cases fit into one Case array.
  if (result) return std::nullopt;
  return result.error();
}

// Everything an administration change may touch, as text.
std::string snapshot(ServiceFixture& f) {
  // Serialising the whole Administration record to JSON lets a single string comparison catch a
  // change to any setting, lane or user.
  auto admin = f.service.Administration(f.ctx);
  if (!admin) throw std::runtime_error("snapshot: " + admin.error().message());
  return Json(*admin).dump();
}

// The settings and the lane are written through the store, which skips the service's checks and
// writes no event. That is how an empty FacilityName gets stored at all.
TEST(Administration, ShowsStoredSettingsWithoutFallbackAndEveryLaneAndUser) {
  ServiceFixture f;
  Settings incomplete = validSettings();
  incomplete.FacilityName = "";
  ASSERT_TRUE(f.store->UpdateSettings(f.ctx, incomplete));
  f.editLane("exit-main", [](BarrierConfig& lane) {
    lane.Enabled = false;
    // A lane password, used to check that the JSON reports only that one is set and never its
    // text.
    lane.Password = "secreto-barrera";
  });
  ASSERT_TRUE(f.store->CreateUser(f.ctx, newUser("caja1", "operator"), "clave-caja"));

  auto admin = f.service.Administration(f.ctx);
  ASSERT_TRUE(admin) << admin.error().message();
  EXPECT_EQ(admin->Settings.FacilityName, "");
  EXPECT_EQ(admin->Settings.RateCents, 2500);
  // Lanes and users come back in the store's order: the two seeded lanes with exit-main second,
  // then the seeded admin before caja1.
  ASSERT_EQ(admin->Barriers.size(), 2u);
  EXPECT_EQ(admin->Barriers[1].ID, "exit-main");
  EXPECT_FALSE(admin->Barriers[1].Enabled);
  ASSERT_EQ(admin->Users.size(), 2u);
  EXPECT_EQ(admin->Users[0].Username, "admin");
  EXPECT_EQ(admin->Users[1].Username, "caja1");
  Json json = *admin;
  EXPECT_EQ(json["barriers"][1]["password_set"], true);
  EXPECT_EQ(json.dump().find("secreto-barrera"), std::string::npos);

  // The operator's screen falls back to the configuration instead.
  auto board = f.service.Dashboard(f.ctx);
  ASSERT_TRUE(board);
  // With stored settings that are incomplete, the dashboard takes the configuration as a whole,
  // not just the empty field: the rate is also the configuration's 2000 rather than the stored
  // 2500.
  EXPECT_EQ(board->FacilityName, "Estacionamiento Central");
  EXPECT_EQ(board->RateCents, 2000);
}

// Each table needs its own fresh fixture, because a table dropped in one fixture cannot come back.
// The error must name the table whose read failed.
TEST(Administration, AFailedReadIsReturned) {
  for (const char* table : {"app_settings", "barriers", "users"}) {
    SCOPED_TRACE(table);
    // A file-backed store, on which runSQL can drop the table.
    ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
    f.runSQL(std::string("DROP TABLE ") + table);
    auto admin = f.service.Administration(f.ctx);
    ASSERT_FALSE(admin);
    EXPECT_NE(admin.error().message().find(table), std::string::npos) << admin.error().message();
  }
}

// All the kinds of change run in sequence against one fixture, and then the events are checked in
// the order they were written.
TEST(AdministrationChanges, EachSuccessWritesOneEventNamingTheActor) {
  ServiceFixture f;
  User admin = signIn(f, "admin", kAdminPassword);

  ASSERT_TRUE(f.service.UpdateSettings(f.ctx, validSettings(), admin));
  EXPECT_EQ(f.store->GetSettings(f.ctx)->FacilityName, "Plaza Norte");

  // "  Ana " comes back as "ana". The request's Active false is ignored, so the created user is
  // active.
  User request = newUser("  Ana ", "operator");
  request.Active = false;
  auto created = f.service.CreateUser(f.ctx, request, "clave-de-ana", admin);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Username, "ana");
  EXPECT_TRUE(created->Active);

  User rename = *created;
  rename.Username = "ANA2";
  // An empty password leaves the stored one in place, which is why ana2 can still sign in with
  // "clave-de-ana" afterwards.
  auto updated = f.service.UpdateUser(f.ctx, rename, "", admin);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Username, "ana2");
  User ana = signIn(f, "ana2", "clave-de-ana");

  // Ana changes her own password, so this event names ana2 and her role, not the admin.
  ASSERT_TRUE(f.service.ChangePassword(f.ctx, ana, "clave-de-ana", "otra-clave"));
  EXPECT_TRUE(f.service.Authenticate(f.ctx, "ana2", "otra-clave"));
  ASSERT_TRUE(f.service.DeleteUser(f.ctx, ana.ID, admin));
  EXPECT_TRUE(Is(f.store->GetUser(f.ctx, ana.ID).error(), ErrNotFound));

  // The name is trimmed, as the event's "Barrera Acceso B" shows, and the ID is generated with the
  // "barrier-" prefix.
  auto lane = f.service.CreateBarrier(f.ctx, newLane("  Acceso B ", "entry"), admin);
  ASSERT_TRUE(lane) << lane.error().message();
  EXPECT_TRUE(lane->ID.starts_with("barrier-"));
  BarrierConfig exitLane = *f.store->GetBarrier(f.ctx, "exit-main");
  exitLane.Name = "Salida norte";
  ASSERT_TRUE(f.service.UpdateBarrier(f.ctx, exitLane, admin));
  // The deletion event still names the lane "Salida norte", so the service reads the lane before
  // it deletes it.
  ASSERT_TRUE(f.service.DeleteBarrier(f.ctx, "exit-main", admin));
  EXPECT_TRUE(Is(f.store->GetBarrier(f.ctx, "exit-main").error(), ErrNotFound));

  // For lane changes the Lane field holds the lane's direction, not its ID. For every other change
  // it is empty, and each message names the actor as username (role).
  EXPECT_EQ(written(f),
            (std::vector<WrittenEvent>{
                {"settings_updated", "", "Configuracion actualizada por admin (admin)"},
                {"user_created", "", "Usuario ana creado por admin (admin)"},
                {"user_updated", "", "Usuario ana2 actualizado por admin (admin)"},
                {"password_changed", "", "Contrasena actualizada por ana2 (operator)"},
                {"user_deleted", "", "Usuario ana2 eliminado por admin (admin)"},
                {"barrier_created", "entry", "Barrera Acceso B creada por admin (admin)"},
                {"barrier_updated", "exit", "Barrera Salida norte actualizada por admin (admin)"},
                {"barrier_deleted", "exit", "Barrera Salida norte eliminada por admin (admin)"},
            }));
}

// Each refusal leaves the snapshot as it was and writes no event.
TEST(AdministrationChanges, RefusalsChangeNothing) {
  ServiceFixture f;
  User admin = signIn(f, "admin", kAdminPassword);
  // A second admin, made inactive next, so that admin is the only active administrator and
  // deleting this one must be refused.
  User formerAdmin = *f.store->CreateUser(f.ctx, newUser("anterior", "admin"), "clave-vieja");
  formerAdmin.Active = false;
  ASSERT_TRUE(f.store->UpdateUser(f.ctx, formerAdmin, ""));
  User operatorUser = *f.store->CreateUser(f.ctx, newUser("caja1", "operator"), "clave-caja");
  // Gives entry-main a camera for sameCamera to collide with.
  f.editLane("entry-main", [](BarrierConfig& lane) { lane.CameraURL = "http://cam1/stream"; });
  User unknownActor = admin;
  // The same actor under an ID no stored user has. Deleting it must fail as deleting one's own
  // account, so that check comes before the user is looked up.
  unknownActor.ID = "ffffffffffffffffffffffff";

  Settings badRate = validSettings();
  badRate.RateCents = -1;
  BarrierConfig unknownLane = newLane("Fantasma", "entry");
  unknownLane.ID = "barrier-0000000000000000";
  BarrierConfig exitWithPrinter = newLane("Salida B", "exit");
  exitWithPrinter.PrinterMode = "simulate";
  BarrierConfig sameCamera = newLane("Acceso B", "entry");
  // Differs from entry-main's camera only in letter case and a trailing slash, and still counts as
  // the same camera.
  sameCamera.CameraURL = "HTTP://CAM1/stream/";
  User unknownUser = newUser("nadie", "operator");
  unknownUser.ID = "ffffffffffffffffffffffff";
  User takenName = operatorUser;
  // Differs from the seeded "admin" only in letter case, so the rename collides with it.
  takenName.Username = "Admin";

  struct Case {
    const char* name;
    std::function<std::optional<Error>()> change;
    std::string message;
  } cases[] = {
      {"invalid settings", [&] { return refusal(f.service.UpdateSettings(f.ctx, badRate, admin)); },
       "el costo del estacionamiento no es valido"},
      {"user without password",
       [&] { return refusal(f.service.CreateUser(f.ctx, newUser("ana", "operator"), "", admin)); },
       "la contrasena debe tener al menos ocho caracteres"},
      {"taken user name",
       [&] {
         return refusal(
             f.service.CreateUser(f.ctx, newUser("ADMIN", "operator"), "clave-nueva", admin));
       },
       "el nombre de usuario ya existe"},
      {"rename to a taken name",
       [&] { return refusal(f.service.UpdateUser(f.ctx, takenName, "", admin)); },
       "el nombre de usuario ya existe"},
      {"update an unknown user",
       [&] { return refusal(f.service.UpdateUser(f.ctx, unknownUser, "", admin)); },
       "registro no encontrado"},
      {"delete own account", [&] { return refusal(f.service.DeleteUser(f.ctx, admin.ID, admin)); },
       "no puede eliminar su propia cuenta"},
      {"delete own account before reading it",
       [&] { return refusal(f.service.DeleteUser(f.ctx, unknownActor.ID, unknownActor)); },
       "no puede eliminar su propia cuenta"},
      {"delete an unknown user",
       [&] { return refusal(f.service.DeleteUser(f.ctx, "ffffffffffffffffffffffff", admin)); },
       "registro no encontrado"},
      {"delete an inactive admin beside the only active one",
       [&] { return refusal(f.service.DeleteUser(f.ctx, formerAdmin.ID, admin)); },
       "no se puede eliminar el ultimo administrador"},
      {"new password of 7 bytes",
       [&] {
         return refusal(f.service.ChangePassword(f.ctx, operatorUser, "clave-caja", "1234567"));
       },
       "la nueva contrasena debe tener al menos ocho caracteres"},
      {"wrong current password",
       [&] {
         return refusal(f.service.ChangePassword(f.ctx, operatorUser, "otra-cosa", "clave-nueva"));
       },
       "la contrasena actual es incorrecta"},
      {"exit lane with a printer",
       [&] { return refusal(f.service.CreateBarrier(f.ctx, exitWithPrinter, admin)); },
       "la impresora solo se configura en carriles de entrada"},
      {"camera of another enabled lane",
       [&] { return refusal(f.service.CreateBarrier(f.ctx, sameCamera, admin)); },
       "la camara LPR ya esta asignada a otra barrera"},
      {"update an unknown lane",
       [&] { return refusal(f.service.UpdateBarrier(f.ctx, unknownLane, admin)); },
       "registro no encontrado"},
      {"delete an unknown lane",
       [&] { return refusal(f.service.DeleteBarrier(f.ctx, "barrier-0000000000000000", admin)); },
       "registro no encontrado"},
  };
  // Taken after all the setup writes, so the only changes that could show are those made by the
  // cases.
  const std::string before = snapshot(f);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> refused = c.change();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), c.message);
    // Only the not-found and taken-name refusals carry these sentinel errors. Each Is must match
    // exactly the cases with those messages and no others.
    EXPECT_EQ(Is(*refused, ErrNotFound), c.message == "registro no encontrado");
    EXPECT_EQ(Is(*refused, ErrUsernameExists), c.message == "el nombre de usuario ya existe");
    // The cases share one fixture. A case that did change something would also make every later
    // comparison fail.
    EXPECT_EQ(snapshot(f), before);
    // The setup wrote through the store, which writes no events, so any event here comes from a
    // refused change.
    EXPECT_TRUE(f.events().empty());
  }
  // The failed password changes on caja1 left its password as it was.
  EXPECT_TRUE(f.service.Authenticate(f.ctx, "caja1", "clave-caja"));
}

// Length is counted in bytes: "ñ" takes two bytes in UTF-8, so three of them make 6 bytes and are
// refused, while four make 8 and are accepted.
TEST(ChangePassword, TheNewPasswordNeedsEightBytes) {
  struct Case {
    const char* password;
    bool accepted;
  } cases[] = {
      {"1234567", false},
      {"12345678", true},
      {"\u00f1\u00f1\u00f1", false},       // 6 bytes
      {"\u00f1\u00f1\u00f1\u00f1", true},  // 4 letters, 8 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    ServiceFixture f;
    User admin = signIn(f, "admin", kAdminPassword);
    // A fresh fixture for each case keeps an accepted change from altering the password the next
    // case signs in with.
    Status changed = f.service.ChangePassword(f.ctx, admin, kAdminPassword, c.password);
    EXPECT_EQ(bool(changed), c.accepted);
    EXPECT_EQ(bool(f.service.Authenticate(f.ctx, "admin", c.password)), c.accepted);
    // Only an accepted change writes its single password_changed event.
    EXPECT_EQ(f.events().size(), c.accepted ? 1u : 0u);
  }
}

// newLane leaves Method and PrinterMode empty. The service sets Method to "PUT" for both
// directions, and PrinterMode to "simulate" for entry and "none" for exit.
TEST(CreateBarrier, FillsMethodAndPrinterModeByDirection) {
  struct Case {
    const char* direction;
    const char* printerMode;
  } cases[] = {{"entry", "simulate"}, {"exit", "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    ServiceFixture f;
    User admin = signIn(f, "admin", kAdminPassword);
    auto lane = f.service.CreateBarrier(f.ctx, newLane("Carril 3", c.direction), admin);
    ASSERT_TRUE(lane) << lane.error().message();
    EXPECT_EQ(lane->Method, "PUT");
    EXPECT_EQ(lane->PrinterMode, c.printerMode);
  }
}

// entry-main watches http://cam1/stream; a disabled lane keeps http://cam2/live.
TEST(CameraAssignment, OneCameraServesOnlyOneEnabledLane) {
  // Each case either updates a seeded lane or creates a new one, and sets its camera and enabled
  // flag. Against entry-main's camera the case must then be accepted or refused.
  struct Case {
    const char* name;
    const char* lane;  // the lane updated, or nullptr to create one
    const char* cameraURL;
    bool enabled;
    bool accepted;
  } cases[] = {
      {"same camera in other letter case and trailing slashes", nullptr, "HTTP://Cam1/STREAM//",
       true, false},
      {"same camera on the exit lane", "exit-main", "http://cam1/stream", true, false},
      {"same camera on a disabled lane", nullptr, "http://cam1/stream", false, true},
      {"camera of a disabled lane", nullptr, "http://cam2/live", true, true},
      {"another camera", nullptr, "http://cam1/stream2", true, true},
      {"a lane keeping its own camera", "entry-main", "http://cam1/stream/", true, true},
      {"no camera", nullptr, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    User admin = signIn(f, "admin", kAdminPassword);
    // Set through the store, so this write needs no validation and leaves no event.
    f.editLane("entry-main", [](BarrierConfig& lane) { lane.CameraURL = "http://cam1/stream"; });
    // A disabled lane holding cam2. A disabled lane's camera may go to an enabled lane, and an
    // enabled lane's camera may go to a disabled one.
    BarrierConfig reserve = newLane("Reserva", "entry");
    reserve.CameraURL = "http://cam2/live";
    reserve.PrinterMode = "simulate";
    reserve.Enabled = false;
    ASSERT_TRUE(f.store->CreateBarrier(f.ctx, reserve));

    // Updating keeps the lane's own ID, so entry-main is not compared with itself; its camera with
    // a trailing slash is accepted.
    BarrierConfig item = c.lane ? *f.store->GetBarrier(f.ctx, c.lane) : newLane("Nuevo", "entry");
    item.CameraURL = c.cameraURL;
    item.Enabled = c.enabled;
    auto saved = c.lane ? f.service.UpdateBarrier(f.ctx, item, admin)
                        : f.service.CreateBarrier(f.ctx, item, admin);
    if (c.accepted) {
      ASSERT_TRUE(saved) << saved.error().message();
    } else {
      ASSERT_FALSE(saved);
      // Every refusal in this table is the camera collision, with the same message whether the
      // lane was being created or updated.
      EXPECT_EQ(saved.error().message(), "la camara LPR ya esta asignada a otra barrera");
    }
  }
}

}  // namespace
}  // namespace parking
