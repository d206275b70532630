// The service frame: plate normalisation, hashing, ticket numbers, the
// settings reader's fallback, event writing and the store pass-throughs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "service_fixture.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::StoreLocation;

TEST(NormalizePlate, KeepsLettersAndDecimalDigitsUpperCased) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  abc-123  ", "ABC123"},
      {"AB 1", "AB1"},
      {"--", ""},
      {"", ""},
      {"ñ1", "Ñ1"},
      {"ñx 12", "ÑX12"},
      {"\u3000xyz.9\u00a0", "XYZ9"},
      {"αβγ-12", "ΑΒΓ12"},                 // Greek letters
      {"абв 77", "АБВ77"},                 // Cyrillic letters
      {"京a123", "京A123"},                // a letter without case stays as it is
      {"\u0663\u0664x", "\u0663\u0664X"},  // Arabic-Indic digits are decimal digits
      {"a\u00b2\u00bd\u216b1", "A1"},      // superscript, fraction, Roman numeral: not Nd
      {"n\u0303o", "NO"},                  // a combining mark is not a letter
      {"\u00df\u01c6", "\u00df\u01c4"},    // simple mapping: ß stays, dž becomes DŽ
      {"a$b\u20ac#c_1!", "ABC1"},          // symbols and punctuation
      {"AB\xff"
       "1\xc3",
       "AB1"},  // invalid UTF-8 bytes are dropped
      {"\xef\xbf\xbd"
       "ab1",
       "AB1"},  // so is a literal replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePlate(c.in), c.out) << c.in;
}

TEST(FNV1a32, MatchesPublishedVectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(TicketNumber, UsesTheUTCMomentWhateverTheLocalZone) {
  const char* saved = std::getenv("TZ");
  std::string previous = saved != nullptr ? saved : "";
  setenv("TZ", "CST6", 1);  // six hours west of UTC
  tzset();
  // 23:30:59.9 on the 14th in that zone is already the 15th in UTC.
  Time moment = std::chrono::sys_days(std::chrono::year(2025) / 3 / 15) + 5h + 30min + 59s + 900ms;
  std::string number = ticketNumber(moment, "a1b2c3d4e5f6a1b2c3d4e5f6");
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(number, "250315-053059-A1B2");
  EXPECT_EQ(ticketNumber(testing::kFixtureStart, "0fe9"), "250314-093015-0FE9");
}

// What the settings reader returned, seen through an entry (facility name on
// the ticket) and a payment 5 minutes later (tariff and exit grace).
struct SeenSettings {
  std::string facilityName;
  int64_t charged;
  Duration grace;
};

SeenSettings seenSettings(ServiceFixture& f) {
  Session stay = f.enter("ABC123");
  f.clock.advance(5min);
  auto paid = f.service.Pay(f.ctx, stay.ID, "", "", nullptr);
  if (!paid) throw std::runtime_error(paid.error().message());
  return {f.printer.tickets().at(0).facilityName, paid->Charged,
          *paid->Session.PaidUntil - *paid->Session.PaidAt};
}

TEST(CurrentSettings, UsesStoredSettingsOnlyWhenComplete) {
  // Stored values differ from the configured ones (2000 per hour, 10 free
  // minutes, 15 to leave) so that a mix would show.
  const Settings stored{.FacilityName = "Plaza Norte",
                        .Currency = "USD",
                        .RateCents = 3000,
                        .FreeMinutes = 0,
                        .ExitGraceMinutes = 5};
  const SeenSettings fromStore{"Plaza Norte", 3000, 5min};
  const SeenSettings fromConfig{"Estacionamiento Central", 0, 15min};
  struct Case {
    const char* name;
    void (*spoil)(Settings&);
    SeenSettings want;
  } cases[] = {
      {"complete", [](Settings&) {}, fromStore},
      {"no facility name", [](Settings& s) { s.FacilityName = ""; }, fromConfig},
      {"no currency", [](Settings& s) { s.Currency = ""; }, fromConfig},
      {"no exit grace", [](Settings& s) { s.ExitGraceMinutes = 0; }, fromConfig},
      {"negative exit grace", [](Settings& s) { s.ExitGraceMinutes = -1; }, fromConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    Settings settings = stored;
    c.spoil(settings);
    ASSERT_TRUE(f.store->UpdateSettings(f.ctx, settings));
    SeenSettings seen = seenSettings(f);
    EXPECT_EQ(seen.facilityName, c.want.facilityName);
    EXPECT_EQ(seen.charged, c.want.charged);
    EXPECT_EQ(seen.grace, c.want.grace);
    EXPECT_EQ(f.log.text().find("level=ERROR"), std::string::npos);
  }
}

TEST(CurrentSettings, FallsBackToConfigAndLogsWhenTheReadFails) {
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  f.runSQL("DROP TABLE app_settings");
  SeenSettings seen = seenSettings(f);
  EXPECT_EQ(seen.facilityName, "Estacionamiento Central");
  EXPECT_EQ(seen.charged, 0);
  EXPECT_EQ(seen.grace, 15min);
  std::string log = f.log.text();
  EXPECT_NE(log.find("level=ERROR msg=\"no se pudo leer la configuracion\" error="),
            std::string::npos)
      << log;
}

TEST(AddEvent, AFailedWriteIsLoggedAndTheOperationCarriesOn) {
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  f.runSQL(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON parking_events "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  auto entered = f.service.RegisterEntry(f.ctx, "ABC123", "");
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(entered->Warning, "");
  EXPECT_EQ(f.stay(entered->Session.ID).Status, kStatusActive);
  EXPECT_EQ(f.barrier.calls().size(), 1u);

  std::string log = f.log.text();
  for (const char* kind : {"entry_detected", "ticket_simulated", "gate_opened"}) {
    std::string line =
        std::string("level=ERROR msg=\"no se pudo guardar evento\" kind=") + kind + " error=";
    EXPECT_NE(log.find(line), std::string::npos) << kind << "\n" << log;
  }
  EXPECT_NE(log.find("disco lleno"), std::string::npos);
}

TEST(PassThroughs, ForwardToTheStore) {
  ServiceFixture f;
  auto admin = f.service.Authenticate(f.ctx, "admin", "clave-de-prueba");
  ASSERT_TRUE(admin) << admin.error().message();
  auto user = f.service.User(f.ctx, admin->ID);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Username, "admin");
  EXPECT_TRUE(Is(f.service.Authenticate(f.ctx, "admin", "otra").error(), ErrInvalidCredentials));

  Session stay = f.enter("ABC123");
  auto found = f.service.Session(f.ctx, stay.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->TicketNumber, stay.TicketNumber);
  EXPECT_TRUE(Is(f.service.Session(f.ctx, "0123456789abcdef01234567").error(), ErrNotFound));
}

}  // namespace
}  // namespace parking
