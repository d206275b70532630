// The tariff and the payment at the cash desk.
#include <gtest/gtest.h>

#include <limits>

#include "service_fixture.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::StoreLocation;

// Checks the tariff function calculateDue on its own, and the Service's Pay through a
// ServiceFixture, mostly on a file store so runSQL can count payment rows and plant failing
// triggers. The tariff charges every started hour from entry once the free minutes are passed,
// less what was already paid. Pay charges that due, restarts the exit grace from the payment
// moment and writes a payment event. kMax is the largest int64_t, used to show the tariff
// saturating.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Hours count from entry, not from the end of the free period. So 10min owes nothing, 10min plus
// 1ns owes a full 2000, 60min still 2000, and 60min plus 1s 4000; 2h30 rounds up to three hours,
// 6000. Earlier payments are subtracted and the result clamps at 0. Negative elapsed time, a zero
// or negative rate and a huge free period also give 0. Three hours at kMax/2 would exceed int64_t,
// so the result caps at kMax.
TEST(CalculateDue, ChargesEveryStartedHourOnceTheFreePeriodIsExceeded) {
  struct Case {
    Duration elapsed;
    int64_t alreadyPaid;
    int64_t rate;
    int64_t freeMinutes;
    int64_t want;
  } cases[] = {
      {0min, 0, 2000, 10, 0},
      {10min, 0, 2000, 10, 0},  // exactly the free period
      {10min + 1ns, 0, 2000, 10, 2000},
      {10min + 1s, 0, 2000, 10, 2000},
      {60min, 0, 2000, 10, 2000},
      {60min + 1s, 0, 2000, 10, 4000},
      {2h + 30min, 0, 2000, 10, 6000},
      {3h, 0, 2000, 10, 6000},
      {70min, 2000, 2000, 10, 2000},  // after a payment of the first hour
      {70min, 4000, 2000, 10, 0},
      {70min, 9000, 2000, 10, 0},  // never negative
      {-5min, 0, 2000, 10, 0},     // entry after "now"
      {-1s, 0, 2000, 0, 0},
      {0s, 0, 2000, 0, 0},
      {1s, 0, 2000, 0, 2000},
      {5h, 0, 0, 10, 0},
      {3h, 0, kMax / 2, 10, kMax},  // saturates instead of overflowing
      {3h, 0, -100, 10, 0},
      {2h, 0, 2000, kMax, 0},
  };
  for (const auto& c : cases) {
    Session stay;
    stay.EntryAt = testing::kFixtureStart;
    stay.AmountPaid = c.alreadyPaid;
    // Only the Settings passed in decide the charge; the exit grace plays no part in it.
    Settings settings{.FacilityName = "x",
                      .Currency = "MXN",
                      .RateCents = c.rate,
                      .FreeMinutes = c.freeMinutes,
                      .ExitGraceMinutes = 15};
    EXPECT_EQ(calculateDue(stay, testing::kFixtureStart + c.elapsed, settings), c.want)
        << formatDuration(c.elapsed) << " paid " << c.alreadyPaid << " rate " << c.rate << " free "
        << c.freeMinutes;
  }
}

// A zero charge still marks the stay paid and restarts the grace but adds no payments row. At 5min
// nothing is due, and a second payment at 55min owes nothing after 2000 paid at 50min. Paying at
// 70min after a payment at 50min owes 4000 less 2000, which makes two rows.
TEST(Pay, ChargesWhatIsDueAndRestartsTheGrace) {
  struct Case {
    const char* name;
    std::vector<Duration> earlierPayments;  // after entry
    Duration payAt;                         // after entry
    int64_t charged;
    int64_t amountPaid;
    std::size_t paymentRows;
  } cases[] = {
      {"inside the free period", {}, 5min, 0, 0, 0},
      {"two and a half hours", {}, 2h + 30min, 6000, 6000, 1},
      {"twice within one started hour", {50min}, 55min, 0, 2000, 1},
      {"after the grace ran out, within the paid hour", {20min}, 50min, 0, 2000, 1},
      {"into a new hour", {50min}, 70min, 2000, 4000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file store, so runSQL can count the payments rows.
    ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
    Session stay = f.enter("ABC123");
    for (Duration at : c.earlierPayments) {
      f.clock.set(testing::kFixtureStart + at);
      f.pay(stay.ID);
    }
    const Time now = testing::kFixtureStart + c.payAt;
    f.clock.set(now);

    // An empty method is recorded as cash.
    auto paid = f.service.Pay(f.ctx, stay.ID, "", "", nullptr);
    ASSERT_TRUE(paid) << paid.error().message();
    EXPECT_EQ(paid->Charged, c.charged);
    const Session& after = paid->Session;
    EXPECT_EQ(after.Status, kStatusPaid);
    EXPECT_EQ(after.AmountPaid, c.amountPaid);
    EXPECT_EQ(after.PaymentMethod, "cash");
    EXPECT_EQ(after.PaidAt, now);
    // Each payment sets PaidUntil to its own moment plus the 15-minute grace, even one that
    // charged nothing.
    EXPECT_EQ(after.PaidUntil, now + 15min);
    EXPECT_EQ(after.CurrentDue, 0);
    EXPECT_EQ(f.stay(stay.ID).PaidUntil, now + 15min);
    EXPECT_EQ(f.runSQL("SELECT id FROM payments").size(), c.paymentRows);

    Event last = f.events().back();
    EXPECT_EQ(last.Kind, "payment");
    // The event shows the amount charged by this call, 0 included, and carries no lane.
    EXPECT_EQ(last.Message, "Pago registrado: " + std::to_string(c.charged) + " centavos (cash)");
    EXPECT_EQ(last.SessionID, stay.ID);
    EXPECT_EQ(last.Plate, "ABC123");
    EXPECT_EQ(last.Lane, "");
    EXPECT_EQ(last.CreatedAt, now);
  }
}

// The method is stored as given, spaces and all, while the reference is trimmed. The cashier's
// display name is recorded, and a null cashier leaves the name empty.
TEST(Pay, RecordsMethodReferenceAndCashier) {
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  Session first = f.enter("ABC123");
  Session second = f.enter("XYZ789");
  f.clock.advance(2h + 30min);
  User cashier{.ID = "u1",
               .Username = "caja1",
               .DisplayName = "Cajera Uno",
               .Role = "operator",
               .Active = true,
               .CreatedAt = testing::kFixtureStart};

  auto byCard = f.service.Pay(f.ctx, first.ID, " card ", "  ref-9\t", &cashier);
  ASSERT_TRUE(byCard) << byCard.error().message();
  EXPECT_EQ(byCard->Session.PaymentMethod, " card ");
  EXPECT_EQ(f.events().back().Message, "Pago registrado: 6000 centavos ( card )");
  ASSERT_TRUE(f.service.Pay(f.ctx, second.ID, "transfer", "", nullptr));

  auto rows =
      f.runSQL("SELECT method, reference, cashier_name, amount_cents FROM payments ORDER BY id");
  using Row = std::vector<std::string>;
  // Both stays owe 6000 after two and a half hours, three started hours at 2000.
  EXPECT_EQ(rows, (std::vector<Row>{{" card ", "ref-9", "Cajera Uno", "6000"},
                                    {"transfer", "", "", "6000"}}));
}

// An unknown id fails as ErrNotFound. An exited stay refuses further payment, leaving its amount,
// payment rows and events as the 30-minute payment of 2000 left them.
TEST(Pay, RefusesWhatCannotBePaid) {
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  auto unknown = f.service.Pay(f.ctx, "0123456789abcdef01234567", "", "", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));

  Session left = f.enter("ABC123");
  f.clock.advance(30min);
  f.pay(left.ID);
  ASSERT_TRUE(f.service.ExitByPlate(f.ctx, "ABC123", "")->Authorized);
  const std::size_t eventsBefore = f.events().size();
  f.clock.advance(2h);
  auto closed = f.service.Pay(f.ctx, left.ID, "", "", nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "la estancia ya fue cerrada");
  EXPECT_EQ(f.stay(left.ID).AmountPaid, 2000);
  EXPECT_EQ(f.runSQL("SELECT id FROM payments").size(), 1u);
  EXPECT_EQ(f.events().size(), eventsBefore);
}

// The trigger aborts the payments insert. The stay is then not marked paid, its amount stays 0,
// and no payment event is written, so the entry's gate opening remains the last event.
TEST(Pay, AFailedRecordChangesNothing) {
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  Session stay = f.enter("ABC123");
  f.runSQL(
      "CREATE TRIGGER refuse_payments BEFORE INSERT ON payments "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  f.clock.advance(2h);
  auto paid = f.service.Pay(f.ctx, stay.ID, "", "", nullptr);
  ASSERT_FALSE(paid);
  EXPECT_NE(paid.error().message().find("disco lleno"), std::string::npos);
  Session unchanged = f.stay(stay.ID);
  EXPECT_EQ(unchanged.Status, kStatusActive);
  EXPECT_EQ(unchanged.AmountPaid, 0);
  EXPECT_EQ(f.eventKinds().back(), "gate_opened");
}

}  // namespace
}  // namespace parking
