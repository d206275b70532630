// The operator's main screen, manual barrier opening and the cash cuts.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::StoreLocation;

// Midnight UTC starting 14 March 2025. The dashboard's daily counts start at this moment.
const Time kMarch14 = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14);

// A lane with a simulated barrier and printer, so no device is needed. The enabled flag decides
// whether the dashboard lists it and whether it can be opened.
BarrierConfig simulatedEntryLane(std::string name, bool enabled) {
  BarrierConfig lane;
  lane.Name = std::move(name);
  lane.Direction = "entry";
  lane.Mode = "simulate";
  lane.PrinterMode = "simulate";
  lane.Enabled = enabled;
  return lane;
}

// A user that is never stored. CloseCut takes its DisplayName, "Caja 1", as the closer.
User cashier() {
  User user;
  user.ID = "0123456789abcdef01234567";
  user.Username = "caja1";
  user.DisplayName = "Caja 1";
  user.Role = "operator";
  return user;
}

// A fresh database has only the two seeded lanes and no stays, events or takings. Name and rate
// come from the configuration.
TEST(Dashboard, NewDatabaseShowsTheMainLanesAndNothingElse) {
  ServiceFixture f;
  auto board = f.service.Dashboard(f.ctx);
  ASSERT_TRUE(board) << board.error().message();

  ASSERT_EQ(board->Lanes.size(), 2u);
  EXPECT_EQ(board->Lanes[0].ID, "entry-main");
  EXPECT_EQ(board->Lanes[0].Name, "Entrada principal");
  EXPECT_EQ(board->Lanes[0].Direction, "entry");
  EXPECT_EQ(board->Lanes[1].ID, "exit-main");
  EXPECT_EQ(board->Lanes[1].Direction, "exit");

  Json json = *board;
  EXPECT_EQ(json["sessions"], Json::array());
  EXPECT_EQ(json["events"], Json::array());
  EXPECT_EQ(json["stats"], (Json{{"occupied", 0},
                                 {"entries_today", 0},
                                 {"exits_today", 0},
                                 {"revenue_today_cents", 0},
                                 {"denied_today", 0}}));
  EXPECT_EQ(json["facility_name"], "Estacionamiento Central");
  EXPECT_EQ(json["rate_cents"], 2000);
  // Dashboard takes no user, so the record has no current_user key at all.
  EXPECT_FALSE(json.contains("current_user"));
}

// Stays entered and paid at set moments of 14 March 2025 (UTC), shown at noon.
TEST(Dashboard, ShowsWhatEachOpenStayOwesAndCountsFromUTCMidnight) {
  ServiceFixture f;
  ASSERT_TRUE(f.store->UpdateSettings(f.ctx, {.FacilityName = "Plaza Norte",
                                              .Currency = "MXN",
                                              .RateCents = 2000,
                                              .FreeMinutes = 10,
                                              .ExitGraceMinutes = 15}));
  // Setting the clock before each entry makes that moment the stay's EntryAt.
  auto enterAt = [&](Time at, const std::string& plate) {
    f.clock.set(at);
    return f.enter(plate);
  };
  Session yesterday = enterAt(kMarch14 - 10min, "AAA111");  // 23:50 the day before
  Session open = enterAt(kMarch14 + 9h + 50min, "BBB222");
  Session left = enterAt(kMarch14 + 10h, "CCC333");
  Session paid = enterAt(kMarch14 + 10h + 30min, "DDD444");
  f.clock.set(kMarch14 + 11h);
  // Both payments happen at 11:00. The totals in the comments follow from the 2000 rate.
  f.pay(left.ID);  // 2000
  f.pay(paid.ID);  // 2000
  // CCC333 paid at 11:00 and leaves at once, well within the 15-minute grace.
  ASSERT_TRUE(f.service.ExitByPlate(f.ctx, "CCC333", "")->Authorized);
  f.clock.set(kMarch14 + 12h);

  auto board = f.service.Dashboard(f.ctx);
  ASSERT_TRUE(board) << board.error().message();
  std::map<std::string, int64_t> due;
  for (const Session& s : board->Sessions) due[s.ID] = s.CurrentDue;
  // What is due is each started hour at 2000 less the amount paid. For example, paid stayed 1h30m,
  // which is two started hours or 4000, less the 2000 paid, leaving 2000. The exited stay owes
  // nothing.
  EXPECT_EQ(due, (std::map<std::string, int64_t>{
                     {yesterday.ID, 26000},  // 12h10m: 13 started hours
                     {open.ID, 6000},        // 2h10m
                     {left.ID, 0},           // exited
                     {paid.ID, 2000},        // 1h30m, one hour paid
                 }));
  EXPECT_EQ(board->Sessions.front().ID, paid.ID);  // newest entry first

  // Occupied counts yesterday's still-open stay. EntriesToday leaves it out, because its 23:50
  // entry falls before UTC midnight. RevenueToday is both 2000 payments.
  EXPECT_EQ(board->Stats.Occupied, 3);
  EXPECT_EQ(board->Stats.EntriesToday, 3);
  EXPECT_EQ(board->Stats.ExitsToday, 1);
  EXPECT_EQ(board->Stats.RevenueToday, 4000);
  EXPECT_EQ(board->FacilityName, "Plaza Norte");
  // Events are listed newest first, so IDs fall from front to back.
  EXPECT_GT(board->Events.front().ID, board->Events.back().ID);
}

// The lane created here is listed before entry-main, in the store's order. The disabled exit-main
// does not appear.
TEST(Dashboard, ListsOnlyEnabledLanesInTheStoresOrder) {
  ServiceFixture f;
  ASSERT_TRUE(f.store->CreateBarrier(f.ctx, simulatedEntryLane("Acceso B", true)));
  f.editLane("exit-main", [](BarrierConfig& lane) { lane.Enabled = false; });

  auto board = f.service.Dashboard(f.ctx);
  ASSERT_TRUE(board) << board.error().message();
  ASSERT_EQ(board->Lanes.size(), 2u);
  EXPECT_EQ(board->Lanes[0].Name, "Acceso B");
  EXPECT_EQ(board->Lanes[1].ID, "entry-main");
}

// Whichever table is missing, Dashboard returns the error, naming that table, rather than a
// partial record.
TEST(Dashboard, AnyFailedReadFailsTheWholeRecord) {
  for (const char* table : {"parking_sessions", "parking_events", "payments", "barriers"}) {
    SCOPED_TRACE(table);
    ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
    f.runSQL(std::string("DROP TABLE ") + table);
    auto board = f.service.Dashboard(f.ctx);
    ASSERT_FALSE(board);
    EXPECT_NE(board.error().message().find(table), std::string::npos) << board.error().message();
  }
}

// "entry" and "exit" stand for the main lanes, and any other reference must be a lane ID exactly.
// "Entry" and the empty string match nothing, and a disabled lane counts as not found.
TEST(OpenBarrier, OpensAnyEnabledLaneAndRecordsIt) {
  struct Case {
    const char* reference;
    const char* opened;  // nullptr when refused with ErrNotFound
  } cases[] = {
      {"entry", "entry-main"}, {"exit", "exit-main"}, {"exit-main", "exit-main"},
      {"", nullptr},           {"Entry", nullptr},    {"disabled", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    ServiceFixture f;
    auto disabled = f.store->CreateBarrier(f.ctx, simulatedEntryLane("Reserva", false));
    ASSERT_TRUE(disabled);
    // The disabled lane's ID is generated, so the "disabled" case is swapped for it here.
    std::string reference = c.reference == std::string("disabled") ? disabled->ID : c.reference;

    auto opened = f.service.OpenBarrier(f.ctx, reference);
    if (c.opened == nullptr) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(Is(opened.error(), ErrNotFound));
      EXPECT_TRUE(f.barrier.calls().empty());
      EXPECT_TRUE(f.events().empty());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(f.barrier.calls(), std::vector<std::string>{c.opened});
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, "manual_gate_open");
    EXPECT_EQ(events[0].Lane, c.opened);
    EXPECT_EQ(events[0].SessionID, "");
    EXPECT_EQ(events[0].Plate, "");
    EXPECT_EQ(events[0].Message, "Apertura manual desde administracion");
    EXPECT_EQ(events[0].CreatedAt, testing::kFixtureStart);
  }
}

// The barrier is still called once. Its error comes back word for word, and no manual_gate_open
// event is written.
TEST(OpenBarrier, AFailingBarrierReturnsItsErrorAndWritesNoEvent) {
  ServiceFixture f;
  f.barrier.fail("el controlador no respondio");
  auto opened = f.service.OpenBarrier(f.ctx, "exit");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "el controlador no respondio");
  EXPECT_EQ(f.barrier.calls(), std::vector<std::string>{"exit-main"});
  EXPECT_TRUE(f.events().empty());
}

// Six cuts with no payments come first, so the next cut gets number 7; closing a cut with nothing
// in it is accepted.
TEST(CashCut, ClosingWritesAnEventWithNumberCloserAndTotal) {
  ServiceFixture f;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.service.CloseCut(f.ctx, cashier()));
  Session stay = f.enter("ABC123");
  // One payment of 12500, written through the store, becomes the seventh cut's total.
  ASSERT_TRUE(f.store->RecordPayment(f.ctx, stay.ID, 12500, "cash", "", testing::kFixtureStart,
                                     testing::kFixtureStart + 15min, "Caja 1"));

  // The event takes its own reading of the clock, after the cut's.
  f.clock.onNextRead([&] { f.clock.onNextRead([&] { f.clock.advance(3s); }); });
  auto cut = f.service.CloseCut(f.ctx, cashier());
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->ID, 7);
  EXPECT_EQ(cut->ClosedBy, "Caja 1");
  EXPECT_EQ(cut->ClosedAt, testing::kFixtureStart);

  Event last = f.events().back();
  EXPECT_EQ(last.Kind, "cash_cut");
  EXPECT_EQ(last.Message, "Corte #7 por Caja 1: 12500 centavos");
  EXPECT_EQ(last.Lane, "");
  EXPECT_EQ(last.SessionID, "");
  EXPECT_EQ(last.CreatedAt, testing::kFixtureStart + 3s);

  auto stored = f.service.GetCut(f.ctx, 7);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->TotalCents, 12500);
  // Only seven cuts exist, so number 8 is not found.
  EXPECT_TRUE(Is(f.service.GetCut(f.ctx, 8).error(), ErrNotFound));
  auto listed = f.service.ListCuts(f.ctx);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 7u);
}

TEST(CashCut, PreviewOpensAtTheServiceClockAndAFailedCloseWritesNoEvent) {
  // File-backed so that runSQL can add the trigger later on.
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  auto preview = f.service.PreviewCut(f.ctx);
  ASSERT_TRUE(preview) << preview.error().message();
  // With no earlier cut, the preview opens at the service's clock.
  EXPECT_EQ(preview->OpenedAt, testing::kFixtureStart);
  EXPECT_EQ(preview->PaymentCount, 0);

  // The trigger aborts every insert into cash_cuts. Its text must appear in the returned error,
  // and no cash_cut event may follow.
  f.runSQL(
      "CREATE TRIGGER refuse_cuts BEFORE INSERT ON cash_cuts "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  auto cut = f.service.CloseCut(f.ctx, cashier());
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("disco lleno"), std::string::npos);
  EXPECT_TRUE(f.events().empty());
}

}  // namespace
}  // namespace parking
