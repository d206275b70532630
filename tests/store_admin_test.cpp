// Settings, console users and lanes of the store, and their validation.
#include <gtest/gtest.h>

#include <regex>

#include "parking/password.h"
#include "parking/store.h"
#include "support.h"

namespace parking {
namespace {

// Password of the administrator the store seeds from the config; later tests log in as "admin"
// with it, even though Config.AdminUser is "Admin".
constexpr const char* kAdminPassword = "clave-de-prueba";
// One byte over the 72-byte limit. Writes refuse it with the bcrypt length message, but
// authentication reports it only as invalid credentials.
constexpr const char* kTooLong =
    "0123456789012345678901234567890123456789012345678901234567890123456789012";  // 73 bytes

// The message of a failure; empty on success.
template <class T>
std::string failure(const std::expected<T, Error>& result) {
  // Only the message is compared, not the error kind, so the case tables can use "" to mean
  // "accepted".
  return result ? "" : result.error().message();
}

template <class T>
bool notFound(const std::expected<T, Error>& result) {
  // True only for an error that Is() matches to ErrNotFound. A success or any other error gives
  // false.
  return !result && Is(result.error(), ErrNotFound);
}

// ID, Active and CreatedAt keep their User defaults. The password is always passed to the store
// separately.
User userRecord(const std::string& username, const std::string& displayName,
                const std::string& role) {
  User user;
  user.Username = username;
  user.DisplayName = displayName;
  user.Role = role;
  return user;
}

// Mode and Method are fixed to valid values, so each validation case differs from a valid entry
// lane only in the fields it changes.
BarrierConfig laneRecord(const std::string& name, const std::string& direction,
                         const std::string& printerMode) {
  BarrierConfig item;
  item.Name = name;
  item.Direction = direction;
  item.Mode = "simulate";
  item.Method = "PUT";
  item.PrinterMode = printerMode;
  item.Enabled = true;
  return item;
}

// These are the values the store seeds into its settings. Later tests read them back unchanged:
// name, MXN, 2500 cents, 15 free minutes, and 20 grace minutes from the 20-minute duration.
Config testConfig() {
  Config cfg;
  cfg.FacilityName = "Estacionamiento Centro";
  cfg.Currency = "MXN";
  cfg.RateCents = 2500;
  cfg.FreeMinutes = 15;
  cfg.ExitGrace = std::chrono::minutes(20);
  cfg.AdminUser = "Admin";
  cfg.AdminPassword = kAdminPassword;
  cfg.BarrierMode = "simulate";
  cfg.BarrierMethod = "PUT";
  return cfg;
}


// Each test starts on a fresh in-memory store. Tests that need to edit rows behind the store's
// back call openRawDB first, which moves the store onto a file.
class StoreAdmin : public ::testing::Test {
 protected:
  void SetUp() override { open(":memory:"); }

  void open(const std::string& path) {
    // The previous store is destroyed before the next one opens, so only one Store object is ever
    // live in the fixture.
    store.reset();
    // The store keeps a pointer to the fixture's config. That config is declared before store, so
    // it is destroyed after it.
    auto opened = Store::Open(path, &config);
    // ASSERT_* needs a void function. A failure here only leaves open(): from SetUp it skips the
    // test body, but openRawDB still goes on to create its RawDB.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store = std::move(*opened);
  }

  // Reopens the store on a file and returns a second connection to it.
  std::unique_ptr<testing::RawDB> openRawDB() {
    // The file lives in the fixture's temporary directory. The in-memory store from SetUp is
    // replaced, so the seeded admin and lanes are created again on the file before the second
    // connection opens.
    auto path = dir.path() / "parking.db";
    open(path.string());
    return std::make_unique<testing::RawDB>(path);
  }

  // A user whose password is "contrasena-1".
  User createUser(const std::string& username, const std::string& role) {
    // Every user made here gets the display name "Nombre " followed by the username.
    auto created =
        store->CreateUser(ctx, userRecord(username, "Nombre " + username, role), "contrasena-1");
    // EXPECT rather than ASSERT because the function returns a value. On failure the caller gets a
    // default User with an empty ID.
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created.value_or(User{});
  }

  // front() is the seeded administrator only while no other administrator sorts before "admin",
  // since listing puts administrators first by name. The callers use it before adding any.
  User admin() {
    auto users = store->ListUsers(ctx);
    EXPECT_TRUE(users.has_value());
    return users->front();
  }

  bool canLogIn(const std::string& username, const std::string& password) {
    // Any failure, whatever its kind, counts as "cannot log in".
    return store->AuthenticateUser(ctx, username, password).has_value();
  }

  // Members are destroyed in reverse order, so store goes before dir and config. The file
  // connection closes before the temporary directory is removed.
  Config config = testConfig();
  Context ctx = Context::Background();
  testing::TempDir dir;
  std::unique_ptr<Store> store;
};

// --- validation -----------------------------------------------------------

TEST(ValidateSettings, RefusesWithTheFirstFailingRule) {
  // Settings the checks accept. Each case's expected message shows which rule is checked first,
  // for example a name before a rate, and a rate before minutes or currency.
  const Settings valid{.FacilityName = "Centro", .Currency = "MXN", .RateCents = 2500,
                       .FreeMinutes = 15, .ExitGraceMinutes = 20};
  // " C\t" trims to one byte and fails this rule, while "Ñ", one letter of two bytes, passes it.
  const std::string name = "el nombre del estacionamiento es obligatorio";
  // The accepted range is 0 to 10000000 cents: 10000000 passes, 10000001 and -1 fail.
  const std::string rate = "el costo del estacionamiento no es valido";
  // Free minutes may be 0 to 1440, but exit grace must be 1 to 1440. That is why most cases set
  // ExitGraceMinutes to 1.
  const std::string minutes = "los minutos configurados no son validos";
  // The currency must be exactly three characters: "MXN " with a trailing space and "MX" fail.
  // Lower case "mxn" passes, so the check is not case-sensitive.
  const std::string currency = "la moneda debe tener tres letras";
  struct Case {
    Settings settings;
    std::string error;  // empty when accepted
  } cases[] = {
      {valid, ""},
      {{.FacilityName = " C\t", .Currency = "MXN", .ExitGraceMinutes = 1}, name},
      {{.FacilityName = "Ñ", .Currency = "MXN", .ExitGraceMinutes = 1}, ""},  // two bytes
      {{.FacilityName = "", .Currency = "", .RateCents = -1}, name},
      {{.FacilityName = "Centro", .Currency = "", .RateCents = -1}, rate},
      {{.FacilityName = "Centro", .Currency = "MXN", .RateCents = 10000000,
        .ExitGraceMinutes = 1}, ""},
      {{.FacilityName = "Centro", .Currency = "MXN", .RateCents = 10000001,
        .ExitGraceMinutes = 1}, rate},
      {{.FacilityName = "Centro", .Currency = "MXN", .FreeMinutes = 1440,
        .ExitGraceMinutes = 1440}, ""},
      {{.FacilityName = "Centro", .Currency = "MXN", .FreeMinutes = -1, .ExitGraceMinutes = 1},
       minutes},
      {{.FacilityName = "Centro", .Currency = "MXN", .FreeMinutes = 1441, .ExitGraceMinutes = 1},
       minutes},
      {{.FacilityName = "Centro", .Currency = "MXN", .ExitGraceMinutes = 0}, minutes},
      {{.FacilityName = "Centro", .Currency = "MXN", .ExitGraceMinutes = 1441}, minutes},
      {{.FacilityName = "Centro", .Currency = "MXN ", .ExitGraceMinutes = 1}, currency},
      {{.FacilityName = "Centro", .Currency = "MX", .ExitGraceMinutes = 1}, currency},
      {{.FacilityName = "Centro", .Currency = "mxn", .ExitGraceMinutes = 1}, ""},
  };
  // The streamed name and currency identify which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validateSettings(c.settings)), c.error)
        << c.settings.FacilityName << "/" << c.settings.Currency;
  }
}

TEST(ValidateUser, RefusesWithTheFirstFailingRule) {
  // Shown by "  ab\n" (two letters once trimmed) and by names holding a space, a tab or a carriage
  // return. "ca\r1" also has a bad display name and role, yet reports this message, so the
  // username is checked first.
  const std::string name = "el usuario debe tener al menos tres caracteres y no contener espacios";
  const std::string display = "el nombre del usuario es obligatorio";
  // Roles are matched case-sensitively: "Admin" fails while "admin" and "operator" pass. The
  // display name is checked before the role.
  const std::string role = "el rol no es valido";
  // With required false an empty password is accepted, but a non-empty one still needs eight
  // characters, so "1234567" fails either way.
  const std::string password = "la contrasena debe tener al menos ocho caracteres";
  struct Case {
    User user;
    std::string password;
    bool required;
    std::string error;
  } cases[] = {
      {userRecord("caja1", "Caja", "operator"), "12345678", true, ""},
      {userRecord("  ab\n", "Caja", "operator"), "12345678", true, name},
      {userRecord("caja 1", "Caja", "operator"), "12345678", true, name},
      {userRecord("caja\t1", "Caja", "operator"), "12345678", true, name},
      {userRecord("ca\r1", "", "x"), "", true, name},
      {userRecord("caja1", " C ", "x"), "", true, display},
      {userRecord("caja1", "Caja", "Admin"), "", true, role},
      {userRecord("caja1", "Caja", "admin"), "1234567", true, password},
      {userRecord("caja1", "Caja", "admin"), "", true, password},
      {userRecord("caja1", "Caja", "admin"), "", false, ""},
      {userRecord("caja1", "Caja", "admin"), "1234567", false, password},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validateUser(c.user, c.password, c.required)), c.error)
        << c.user.Username << "/" << c.user.DisplayName << "/" << c.password;
  }
}

TEST(ValidateBarrier, RefusesWithTheFirstFailingRule) {
  const std::string camera = "la URL de la camara LPR no es valida";
  const std::string address = "la impresora requiere direccion host:puerto";
  // Starts from a valid simulated entry lane and applies one change, so each case shows a single
  // rule.
  auto entry = [](auto change) {
    BarrierConfig item = laneRecord("Entrada", "entry", "simulate");
    change(item);
    return item;
  };
  struct Case {
    BarrierConfig item;
    std::string error;
  } cases[] = {
      {entry([](auto&) {}), ""},
      {entry([](auto& b) { b.Name = " E "; b.Direction = "x"; }),
       "el nombre de la barrera es obligatorio"},
      {entry([](auto& b) { b.Direction = "Entry"; b.Mode = "x"; }),
       "la direccion de la barrera no es valida"},
      {entry([](auto& b) { b.Mode = "HTTP"; }), "el modo de la barrera no es valido"},
      {entry([](auto& b) { b.Mode = "http"; b.Endpoint = " \t"; }),
       "la URL es obligatoria para una barrera HTTP"},
      {entry([](auto& b) { b.Mode = "http"; b.Endpoint = "no es una url"; }), ""},
      {entry([](auto& b) { b.CameraURL = "192.168.1.20/x"; }), camera},
      {entry([](auto& b) { b.CameraURL = "http:///x"; }), camera},
      {entry([](auto& b) { b.CameraURL = "rtsp://192.168.1.20/x"; }), camera},
      {entry([](auto& b) { b.CameraURL = " http://192.168.1.20/x"; }), camera},
      {entry([](auto& b) { b.CameraURL = "HTTPS://camara.local/x"; }), ""},
      {entry([](auto& b) { b.CameraURL = "http://[fe80::1]:8080/x"; }), ""},
      {entry([](auto& b) { b.PrinterMode = "Network"; }), "el modo de impresora no es valido"},
      {entry([](auto& b) { b.Direction = "exit"; }),
       "la impresora solo se configura en carriles de entrada"},
      {entry([](auto& b) { b.Direction = "exit"; b.PrinterMode = "none"; }), ""},
      {entry([](auto& b) { b.PrinterMode = "network"; b.PrinterAddr = "192.168.1.30:9100"; }), ""},
      {entry([](auto& b) { b.PrinterMode = "network"; b.PrinterAddr = "[fe80::1]:9100"; }), ""},
      {entry([](auto& b) { b.PrinterMode = "network"; b.PrinterAddr = "192.168.1.30"; }), address},
      {entry([](auto& b) { b.PrinterMode = "network"; b.PrinterAddr = ":9100"; }), address},
      {entry([](auto& b) { b.PrinterMode = "network"; b.PrinterAddr = "impresora:"; }), address},
      {entry([](auto& b) { b.PrinterMode = "network"; b.PrinterAddr = "fe80::1:9100"; }), address},
      {entry([](auto& b) { b.PrinterMode = "simulate"; b.PrinterAddr = "cualquier cosa"; }), ""},
  };
  // Name, camera URL and printer address identify the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(failure(validateBarrier(c.item)), c.error)
        << c.item.Name << "/" << c.item.CameraURL << "/" << c.item.PrinterAddr;
  }
}

// --- settings ---------------------------------------------------------------

TEST_F(StoreAdmin, SettingsAreWrittenNormalisedAndReadBack) {
  // The padded currency passes here although validateSettings refuses "MXN ". The store trims and
  // upper-cases the fields before it validates, as the values read back show.
  ASSERT_TRUE(store->UpdateSettings(ctx, {.FacilityName = "  Plaza Norte ", .Currency = " usd",
                                          .RateCents = 1800, .FreeMinutes = 0,
                                          .ExitGraceMinutes = 30}));
  auto settings = store->GetSettings(ctx);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->FacilityName, "Plaza Norte");
  EXPECT_EQ(settings->Currency, "USD");
  EXPECT_EQ(settings->RateCents, 1800);
  EXPECT_EQ(settings->FreeMinutes, 0);
  EXPECT_EQ(settings->ExitGraceMinutes, 30);
}

TEST_F(StoreAdmin, UnreadableOrMissingSettingsReadAsEmpty) {
  // The raw connection edits the same file the store now reads.
  auto side = openRawDB();
  // '12.5' is not an integer, ' 7' has a leading space, and two keys are deleted. All of them read
  // back as zero or empty instead of making GetSettings fail.
  side->exec("UPDATE app_settings SET value = '12.5' WHERE key = 'rate_cents';"
             "UPDATE app_settings SET value = ' 7' WHERE key = 'free_minutes';"
             "DELETE FROM app_settings WHERE key IN ('exit_grace_minutes', 'currency');");
  auto settings = store->GetSettings(ctx);
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  // The untouched key still reads its seeded value.
  EXPECT_EQ(settings->FacilityName, "Estacionamiento Centro");
  EXPECT_EQ(settings->Currency, "");
  EXPECT_EQ(settings->RateCents, 0);
  EXPECT_EQ(settings->FreeMinutes, 0);
  EXPECT_EQ(settings->ExitGraceMinutes, 0);
}

TEST_F(StoreAdmin, AFailedSettingsWriteChangesNoKey) {
  auto side = openRawDB();
  // The trigger aborts only the exit_grace_minutes update. The checks below show that every other
  // key, written before or after it, is rolled back too.
  side->exec("CREATE TRIGGER refuse_grace BEFORE UPDATE ON app_settings "
             "WHEN NEW.key = 'exit_grace_minutes' BEGIN SELECT RAISE(ABORT, 'bloqueado'); END;");
  auto status = store->UpdateSettings(ctx, {.FacilityName = "Otro", .Currency = "USD",
                                            .RateCents = 1, .FreeMinutes = 2,
                                            .ExitGraceMinutes = 3});
  ASSERT_FALSE(status);
  // The database's abort message reaches the caller unchanged.
  EXPECT_EQ(status.error().message(), "bloqueado");
  auto settings = store->GetSettings(ctx);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->FacilityName, "Estacionamiento Centro");
  EXPECT_EQ(settings->Currency, "MXN");
  EXPECT_EQ(settings->RateCents, 2500);
  EXPECT_EQ(settings->FreeMinutes, 15);
  EXPECT_EQ(settings->ExitGraceMinutes, 20);
  // Nothing of the failed transaction stays open to block the next write.
  side->exec("DROP TRIGGER refuse_grace");
  EXPECT_TRUE(store->UpdateSettings(ctx, {.FacilityName = "Otro", .Currency = "USD"}));
  EXPECT_EQ(store->GetSettings(ctx)->Currency, "USD");
}

// --- users ------------------------------------------------------------------

TEST_F(StoreAdmin, AuthenticationFindsTheUserWithoutTellingWhyItRefuses) {
  User cashier = createUser("caja1", "operator");
  // Updating with an empty password keeps the stored hash and only switches the user off.
  User inactive = createUser("caja2", "operator");
  inactive.Active = false;
  ASSERT_TRUE(store->UpdateUser(ctx, inactive, ""));

  // The username is trimmed and lower-cased before lookup, so "  CAJA1 \t" finds "caja1".
  auto found = store->AuthenticateUser(ctx, "  CAJA1 \t", "contrasena-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, cashier.ID);
  EXPECT_EQ(found->Username, "caja1");
  EXPECT_TRUE(found->Active);
  // The creation time read back equals the one returned at creation, and is never the zero
  // instant.
  EXPECT_EQ(found->CreatedAt, cashier.CreatedAt);
  EXPECT_NE(found->CreatedAt, kZeroTime);

  // Wrong password, empty password, inactive user, unknown user, empty input and an over-long
  // password all give the same error kind and message. A caller cannot tell which one happened.
  struct Case {
    const char* username;
    const char* password;
  } refused[] = {
      {"caja1", "contrasena-2"},
      {"caja1", ""},
      {"caja2", "contrasena-1"},  // right password, inactive user
      {"nadie", "contrasena-1"},
      {"", ""},
      {"caja1", kTooLong},
  };
  for (const auto& c : refused) {
    auto result = store->AuthenticateUser(ctx, c.username, c.password);
    ASSERT_FALSE(result.has_value()) << c.username;
    EXPECT_TRUE(Is(result.error(), ErrInvalidCredentials)) << c.username;
    EXPECT_EQ(result.error().message(), "usuario o contrasena incorrectos");
  }
}

TEST_F(StoreAdmin, AMalformedStoredHashNeverMatches) {
  auto side = openRawDB();
  // Every stored hash is overwritten with a malformed one.
  side->exec("UPDATE users SET password_hash = '$2b$10$corto'");
  auto result = store->AuthenticateUser(ctx, "admin", kAdminPassword);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrInvalidCredentials));
  // ChangePassword also treats the bad hash as a wrong current password rather than as an internal
  // error.
  EXPECT_EQ(failure(store->ChangePassword(ctx, admin().ID, kAdminPassword, "nueva-clave")),
            "la contrasena actual es incorrecta");
}

TEST_F(StoreAdmin, CreatedUsersAreNormalisedAndAlwaysActive) {
  // The supplied ID and the inactive flag are ignored. The store makes a new 24-hex-digit ID and
  // always stores the user as active.
  User record = userRecord(" Caja.Norte ", "  Caja Norte ", "operator");
  record.ID = "elegido";
  record.Active = false;
  auto created = store->CreateUser(ctx, record, "contrasena-1");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(std::regex_match(created->ID, std::regex("[0-9a-f]{24}"))) << created->ID;
  // Trimmed and lower-cased, like the lookup in AuthenticateUser.
  EXPECT_EQ(created->Username, "caja.norte");
  EXPECT_EQ(created->DisplayName, "Caja Norte");
  EXPECT_EQ(created->Role, "operator");
  EXPECT_TRUE(created->Active);
  EXPECT_NE(created->CreatedAt, kZeroTime);
  auto read = store->GetUser(ctx, created->ID);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Username, "caja.norte");
  EXPECT_TRUE(canLogIn("caja.norte", "contrasena-1"));
}

TEST_F(StoreAdmin, UserNamesAreUniqueInAnyLetterCase) {
  User other = createUser("caja1", "operator");
  // "ADMIN" collides with the seeded "admin", so uniqueness ignores letter case.
  auto duplicate = store->CreateUser(ctx, userRecord("ADMIN", "Otro", "operator"),
                                     "contrasena-1");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(Is(duplicate.error(), ErrUsernameExists));
  EXPECT_EQ(duplicate.error().message(), "el nombre de usuario ya existe");

  // Renaming into an existing name in another case is refused the same way. The failed rename
  // leaves the stored username as it was.
  other.Username = "Admin";
  auto renamed = store->UpdateUser(ctx, other, "");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(Is(renamed.error(), ErrUsernameExists));
  // The seeded administrator plus caja1.
  EXPECT_EQ(store->ListUsers(ctx)->size(), 2u);
  EXPECT_EQ(store->GetUser(ctx, other.ID)->Username, "caja1");
}

TEST_F(StoreAdmin, OtherWriteFailuresAreNotTakenForADuplicateName) {
  // "Jefa" fails role validation. This error must not be reported as ErrUsernameExists, and
  // nothing is written: only the seeded administrator remains.
  auto badRole = store->CreateUser(ctx, userRecord("caja1", "Caja", "Jefe"),
                                   "contrasena-1");
  ASSERT_FALSE(badRole.has_value());
  EXPECT_FALSE(Is(badRole.error(), ErrUsernameExists));
  EXPECT_EQ(store->ListUsers(ctx)->size(), 1u);
}

TEST_F(StoreAdmin, PasswordsOver72BytesAreRefusedAndNothingIsWritten) {
  // The bcrypt length message is passed through on create, update and password change alike.
  const std::string refusal = "bcrypt: password length exceeds 72 bytes";
  auto created = store->CreateUser(ctx, userRecord("caja1", "Caja", "operator"),
                                   kTooLong);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), refusal);
  EXPECT_EQ(store->ListUsers(ctx)->size(), 1u);

  User first = admin();
  first.DisplayName = "Cambiado";
  auto updated = store->UpdateUser(ctx, first, kTooLong);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message(), refusal);
  // "Administrador" is the seeded display name. The display-name change was not written either,
  // though only the password was too long.
  EXPECT_EQ(admin().DisplayName, "Administrador");

  auto changed = store->ChangePassword(ctx, first.ID, kAdminPassword, kTooLong);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), refusal);
  // The old password still works, so the refused change left the hash alone.
  EXPECT_TRUE(canLogIn("admin", kAdminPassword));
}

TEST_F(StoreAdmin, UpdatingAUserKeepsOrReplacesThePassword) {
  User user = createUser("caja1", "operator");
  // Updates normalise like creation: trimmed and lower-cased username, trimmed display name.
  user.Username = " Caja.Uno ";
  user.DisplayName = " Caja uno ";
  user.Role = "admin";
  // An empty password keeps the current hash, as the login with the old password shows.
  auto kept = store->UpdateUser(ctx, user, "");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->Username, "caja.uno");
  EXPECT_EQ(kept->DisplayName, "Caja uno");
  EXPECT_EQ(kept->Role, "admin");
  EXPECT_TRUE(canLogIn("caja.uno", "contrasena-1"));

  // A non-empty password replaces the hash, so only the new one logs in.
  ASSERT_TRUE(store->UpdateUser(ctx, *kept, "contrasena-2"));
  EXPECT_FALSE(canLogIn("caja.uno", "contrasena-1"));
  EXPECT_TRUE(canLogIn("caja.uno", "contrasena-2"));

  // A well-formed ID that matches no row.
  kept->ID = "000000000000000000000000";
  EXPECT_TRUE(notFound(store->UpdateUser(ctx, *kept, "")));
}

TEST_F(StoreAdmin, ChangingThePasswordRequiresTheCurrentOne) {
  User user = createUser("caja1", "operator");
  // The current password is checked against the stored hash before anything is written. On a
  // mismatch the old password keeps working.
  auto wrong = store->ChangePassword(ctx, user.ID, "contrasena-x", "contrasena-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "la contrasena actual es incorrecta");
  EXPECT_TRUE(canLogIn("caja1", "contrasena-1"));

  ASSERT_TRUE(store->ChangePassword(ctx, user.ID, "contrasena-1", "contrasena-2"));
  EXPECT_FALSE(canLogIn("caja1", "contrasena-1"));
  EXPECT_TRUE(canLogIn("caja1", "contrasena-2"));

  // The ID is looked up before the current password is checked. "x" is wrong too, yet the error is
  // not-found.
  EXPECT_TRUE(notFound(store->ChangePassword(ctx, "nadie", "x", "contrasena-3")));
}

TEST_F(StoreAdmin, TheLastActiveAdministratorCannotBeDeleted) {
  const std::string refusal = "no se puede eliminar el ultimo administrador";
  User first = admin();
  // Trace: admin is the only active administrator, so deleting it is refused.
  EXPECT_EQ(failure(store->DeleteUser(ctx, first.ID)), refusal);

  // An inactive administrator does not count, and is itself protected too.
  User second = createUser("jefa", "admin");
  // jefa is an inactive administrator. Deleting it is refused with the same message, and admin
  // stays the last active one.
  second.Active = false;
  ASSERT_TRUE(store->UpdateUser(ctx, second, ""));
  EXPECT_EQ(failure(store->DeleteUser(ctx, second.ID)), refusal);
  EXPECT_EQ(failure(store->DeleteUser(ctx, first.ID)), refusal);

  // Operators go whatever the administrators.
  User cashier = createUser("caja1", "operator");
  EXPECT_TRUE(store->DeleteUser(ctx, cashier.ID));

  // Once jefa is active there are two active administrators, so admin can go. jefa then becomes
  // the last one and is refused.
  second.Active = true;
  ASSERT_TRUE(store->UpdateUser(ctx, second, ""));
  EXPECT_TRUE(store->DeleteUser(ctx, first.ID));
  EXPECT_EQ(failure(store->DeleteUser(ctx, second.ID)), refusal);

  // A second delete of the same ID reports not-found. Only jefa remains.
  EXPECT_TRUE(notFound(store->DeleteUser(ctx, first.ID)));
  EXPECT_TRUE(notFound(store->GetUser(ctx, first.ID)));
  EXPECT_EQ(store->ListUsers(ctx)->size(), 1u);
}

TEST_F(StoreAdmin, UsersListAdministratorsFirstThenByNameInAnyCase) {
  // Opened first, so the users below are created on the file the raw connection sees.
  auto side = openRawDB();
  createUser("carlos", "operator");
  createUser("beatriz", "admin");
  createUser("ana", "operator");
  // Bruno is inserted directly with a capital letter, which the store would have lower-cased, and
  // with an unreadable creation time.
  side->exec("INSERT INTO users(id, username, display_name, role, password_hash, created_at, "
             "updated_at) VALUES('b1', 'Bruno', 'Bruno', 'operator', 'x', 'y', 'z')");
  auto users = store->ListUsers(ctx);
  ASSERT_TRUE(users.has_value());
  std::vector<std::string> names;
  for (const auto& user : *users) names.push_back(user.Username);
  // Administrators come first ("admin", "beatriz"), then operators by name ignoring case. "Bruno"
  // sorts between "ana" and "carlos".
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "beatriz", "ana", "Bruno", "carlos"}));
  // An unreadable creation time reads as the zero instant.
  EXPECT_EQ(users->at(3).CreatedAt, kZeroTime);
}

// --- lanes ------------------------------------------------------------------

TEST_F(StoreAdmin, LanesAreFoundByAliasOnlyWhileEnabled) {
  // The aliases "entry" and "exit" resolve to the seeded lanes entry-main and exit-main, as does
  // an exact ID. References are not trimmed or case-folded.
  struct Case {
    const char* reference;
    const char* id;  // nullptr when not found
  } cases[] = {
      {"entry", "entry-main"}, {"exit", "exit-main"}, {"entry-main", "entry-main"},
      {"ENTRY", nullptr},      {"entry ", nullptr},   {"", nullptr},
  };
  for (const auto& c : cases) {
    auto found = store->FindBarrier(ctx, c.reference);
    if (c.id == nullptr) {
      ASSERT_FALSE(found.has_value()) << c.reference;
      EXPECT_TRUE(Is(found.error(), ErrNotFound)) << c.reference;
    } else {
      ASSERT_TRUE(found.has_value()) << c.reference;
      EXPECT_EQ(found->ID, c.id);
    }
  }
  // GetBarrier matches IDs only, so the alias finds nothing there.
  EXPECT_TRUE(notFound(store->GetBarrier(ctx, "entry")));

  auto entry = store->GetBarrier(ctx, "entry-main");
  ASSERT_TRUE(entry.has_value());
  entry->Enabled = false;
  ASSERT_TRUE(store->UpdateBarrier(ctx, *entry));
  // Disabling a lane hides it from FindBarrier under both its alias and its ID. GetBarrier and
  // ListBarriers still return it.
  EXPECT_TRUE(notFound(store->FindBarrier(ctx, "entry")));
  EXPECT_TRUE(notFound(store->FindBarrier(ctx, "entry-main")));
  auto disabled = store->GetBarrier(ctx, "entry-main");
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->Enabled);
  EXPECT_EQ(store->ListBarriers(ctx)->size(), 2u);
}

TEST_F(StoreAdmin, LanesListEntriesFirstThenByNameInByteOrder) {
  // Names are chosen to show both sort keys: direction, then byte order.
  for (const auto& [name, direction] : {std::pair{"Salida B", "exit"}, {"Entrada a", "entry"},
                                        {"Entrada Z", "entry"}}) {
    ASSERT_TRUE(store->CreateBarrier(ctx, laneRecord(name, direction, "none")));
  }
  auto lanes = store->ListBarriers(ctx);
  ASSERT_TRUE(lanes.has_value());
  std::vector<std::string> names;
  for (const auto& item : *lanes) names.push_back(item.Name);
  // Entries come first. "Entrada Z" precedes "Entrada a" because 'Z' (0x5A) is below 'a' (0x61),
  // and both precede "Entrada principal". Exits follow, with the two seeded lanes among them.
  EXPECT_EQ(names, (std::vector<std::string>{"Entrada Z", "Entrada a", "Entrada principal",
                                             "Salida B", "Salida principal"}));
}

TEST_F(StoreAdmin, CreatedLanesGetANewIdentifierAndNormalisedFields) {
  BarrierConfig item = laneRecord("  Entrada norte ", "entry", "none");
  // The supplied ID equals a seeded lane's and is ignored. The store makes "barrier-" plus 16 hex
  // digits.
  item.ID = "exit-main";
  item.Mode = "http";
  // Padded values pass, although a padded camera URL fails validateBarrier. Fields are trimmed
  // before validation here.
  item.Endpoint = " http://10.0.0.9/abrir ";
  item.Method = "post";
  item.Username = " operador ";
  item.Password = " clave ";
  item.CameraURL = " http://10.0.0.8/eventos ";
  item.PrinterMode = "network";
  item.PrinterAddr = " 10.0.0.7:9100 ";
  auto created = store->CreateBarrier(ctx, item);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(std::regex_match(created->ID, std::regex("barrier-[0-9a-f]{16}"))) << created->ID;
  EXPECT_EQ(created->Name, "Entrada norte");
  EXPECT_EQ(created->Endpoint, "http://10.0.0.9/abrir");
  EXPECT_EQ(created->Method, "POST");
  EXPECT_EQ(created->Username, "operador");
  // Passwords are stored byte for byte, spaces included. Only the lane password was given, so only
  // PasswordSet is true.
  EXPECT_EQ(created->Password, " clave ");
  EXPECT_TRUE(created->PasswordSet);
  EXPECT_FALSE(created->CameraPasswordSet);
  EXPECT_EQ(created->CameraURL, "http://10.0.0.8/eventos");
  EXPECT_EQ(created->PrinterAddr, "10.0.0.7:9100");
  EXPECT_TRUE(created->Enabled);

  // "side" is not a valid direction, so nothing is added: two seeded lanes plus the one above.
  auto refused = store->CreateBarrier(ctx, laneRecord("Lateral", "side", "none"));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(store->ListBarriers(ctx)->size(), 3u);
}

TEST_F(StoreAdmin, UpdatingALaneKeepsStoredPasswordsUnlessNewOnesAreGiven) {
  BarrierConfig item = laneRecord("Entrada norte", "entry", "none");
  item.Password = "clave-barrera";
  item.CameraPassword = "clave-camara";
  auto created = store->CreateBarrier(ctx, item);
  ASSERT_TRUE(created.has_value());

  BarrierConfig edit = *created;
  edit.Name = " Entrada sur ";
  edit.Method = "patch";
  // Empty passwords on update mean "keep the stored ones", not "clear them".
  edit.Password.clear();
  edit.CameraPassword.clear();
  auto kept = store->UpdateBarrier(ctx, edit);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->Name, "Entrada sur");
  // The method is upper-cased on update as on creation.
  EXPECT_EQ(kept->Method, "PATCH");
  EXPECT_EQ(kept->Password, "clave-barrera");
  EXPECT_EQ(kept->CameraPassword, "clave-camara");
  EXPECT_TRUE(kept->PasswordSet);
  EXPECT_TRUE(kept->CameraPasswordSet);

  edit.Password = "otra-barrera";
  edit.CameraPassword = "otra-camara";
  auto replaced = store->UpdateBarrier(ctx, edit);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->Password, "otra-barrera");
  EXPECT_EQ(replaced->CameraPassword, "otra-camara");

  edit.Direction = "side";
  // A refused update leaves the stored direction unchanged.
  EXPECT_FALSE(store->UpdateBarrier(ctx, edit).has_value());
  EXPECT_EQ(store->GetBarrier(ctx, edit.ID)->Direction, "entry");

  edit.ID = "barrier-0000000000000000";
  // A well-formed lane ID that matches no row.
  EXPECT_TRUE(notFound(store->UpdateBarrier(ctx, edit)));
}

TEST_F(StoreAdmin, DeletingALaneRemovesItOnce) {
  ASSERT_TRUE(store->DeleteBarrier(ctx, "exit-main"));
  EXPECT_TRUE(notFound(store->GetBarrier(ctx, "exit-main")));
  // A second delete of the same lane reports not-found. Only the seeded entry lane remains.
  EXPECT_TRUE(notFound(store->DeleteBarrier(ctx, "exit-main")));
  EXPECT_EQ(store->ListBarriers(ctx)->size(), 1u);
}

}  // namespace
}  // namespace parking
