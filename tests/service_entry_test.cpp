// Vehicle entry: lane and plate checks, the stored stay, tickets, the
// barrier, the events written, and entries of one plate racing each other.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "parking/text.h"
#include "service_fixture.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::StoreLocation;

// A limit of 100 is more stays than any test here creates, so the list is complete. A failure
// throws so callers can use the vector directly.
std::vector<Session> allStays(ServiceFixture& f) {
  auto stays = f.store->ListSessions(f.ctx, 100);
  if (!stays) throw std::runtime_error(stays.error().message());
  return *stays;
}

// The plate is trimmed, stripped of separators and uppercased, "ñ" included. The lane is checked
// before the plate, so a bad lane wins even with a bad plate. A refused entry stores, prints,
// opens and records nothing.
TEST(RegisterEntry, ChecksTheLaneThenThePlate) {
  struct Case {
    const char* name;
    std::string lane;
    std::string plate;
    bool disableEntryMain;
    const char* error;  // nullptr when the entry succeeds
    const char* storedPlate;
  } cases[] = {
      {"empty lane is the main entry", "", " abc-123 ", false, nullptr, "ABC123"},
      {"the word entry", "entry", "abc123", false, nullptr, "ABC123"},
      {"lane by identifier", "entry-main", "ñ1", false, nullptr, "Ñ1"},
      {"exit lane", "exit-main", "ABC123", false, "el carril no corresponde a esta operacion",
       nullptr},
      {"the word exit", "exit", "ABC123", false, "el carril no corresponde a esta operacion",
       nullptr},
      {"unknown lane", "barrier-0000000000000000", "ABC123", false, "registro no encontrado",
       nullptr},
      {"reference is case-sensitive", "Entry", "ABC123", false, "registro no encontrado", nullptr},
      {"reference is not trimmed", " entry", "ABC123", false, "registro no encontrado", nullptr},
      {"disabled lane", "", "ABC123", true, "registro no encontrado", nullptr},
      {"plate too short", "", "A-1", false, "la placa no es valida", nullptr},
      {"plate without letters or digits", "", "-- --", false, "la placa no es valida", nullptr},
      {"lane error wins over plate error", "exit", "A-1", false,
       "el carril no corresponde a esta operacion", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    // Disables the lane that the empty reference and "entry" would resolve to.
    if (c.disableEntryMain) f.editLane("entry-main", [](BarrierConfig& l) { l.Enabled = false; });
    auto entered = f.service.RegisterEntry(f.ctx, c.plate, c.lane);
    if (c.error != nullptr) {
      ASSERT_FALSE(entered);
      EXPECT_EQ(entered.error().message(), c.error);
      EXPECT_TRUE(allStays(f).empty());
      EXPECT_TRUE(f.events().empty());
      EXPECT_TRUE(f.barrier.calls().empty());
      EXPECT_TRUE(f.printer.tickets().empty());
      continue;
    }
    ASSERT_TRUE(entered) << entered.error().message();
    EXPECT_EQ(entered->Session.Plate, c.storedPlate);
    EXPECT_EQ(entered->Session.EntryLane, "entry-main");
  }
  ServiceFixture f;
  // Past the messages, the refusals carry sentinels: a two-character plate gives ErrInvalidPlate
  // and an unknown lane gives ErrNotFound.
  EXPECT_TRUE(Is(f.service.RegisterEntry(f.ctx, "A1", "").error(), ErrInvalidPlate));
  EXPECT_TRUE(Is(f.service.RegisterEntry(f.ctx, "A1", "nada").error(), ErrNotFound));
}

TEST(RegisterEntry, StoresTheStayPrintsAndOpens) {
  ServiceFixture f;
  // The barrier answers two seconds later than the entry moment.
  f.barrier.onNextOpen([&] { f.clock.advance(2s); });
  auto entered = f.service.RegisterEntry(f.ctx, " abc 123 ", "");
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(entered->Warning, "");

  const Session& stay = entered->Session;
  EXPECT_TRUE(std::regex_match(stay.ID, std::regex("[0-9a-f]{24}"))) << stay.ID;
  EXPECT_TRUE(std::regex_match(stay.QRToken, std::regex("[0-9a-f]{40}"))) << stay.QRToken;
  // The ticket number is built from the entry moment and the first four characters of the ID,
  // uppercased.
  EXPECT_EQ(stay.TicketNumber, "250314-093015-" + toUpper(stay.ID.substr(0, 4)));
  EXPECT_EQ(stay.Plate, "ABC123");
  EXPECT_EQ(stay.EntryAt, testing::kFixtureStart);
  EXPECT_EQ(stay.Status, kStatusActive);
  EXPECT_EQ(stay.AmountPaid, 0);
  EXPECT_EQ(stay.CurrentDue, 0);
  // A new stay has no payment, paid-until or exit times.
  EXPECT_FALSE(stay.PaidAt || stay.PaidUntil || stay.ExitAt);

  Session stored = f.stay(stay.ID);
  EXPECT_EQ(stored.TicketNumber, stay.TicketNumber);
  EXPECT_EQ(stored.QRToken, stay.QRToken);
  EXPECT_EQ(stored.EntryAt, stay.EntryAt);
  EXPECT_EQ(stored.EntryLane, "entry-main");
  // The open stay can be found under the normalised plate.
  ASSERT_TRUE(f.store->FindOpenByPlate(f.ctx, "ABC123"));

  auto tickets = f.printer.tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].session.ID, stay.ID);
  EXPECT_EQ(tickets[0].facilityName, "Estacionamiento Central");
  EXPECT_EQ(f.barrier.calls(), std::vector<std::string>{"entry-main"});

  // Order matters: the entry is recorded, then the ticket, then the barrier. All three events
  // carry the stay, the lane and the plate.
  struct Want {
    const char* kind;
    const char* message;
    Time at;
  } want[] = {
      {"entry_detected", "Entrada registrada por lectura de placa", testing::kFixtureStart},
      {"ticket_simulated", "Boleto de prueba guardado con placa y codigo QR",
       testing::kFixtureStart},
      {"gate_opened", "Barrera de entrada abierta", testing::kFixtureStart + 2s},
  };
  auto events = f.events();
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Kind, want[i].kind);
    EXPECT_EQ(events[i].Message, want[i].message);
    EXPECT_EQ(events[i].CreatedAt, want[i].at) << want[i].kind;
    EXPECT_EQ(events[i].SessionID, stay.ID);
    EXPECT_EQ(events[i].Lane, "entry-main");
    EXPECT_EQ(events[i].Plate, "ABC123");
  }
}

TEST(RegisterEntry, TicketCarriesTheStoredFacilityName) {
  ServiceFixture f;
  ASSERT_TRUE(f.store->UpdateSettings(f.ctx, Settings{.FacilityName = "Plaza Norte",
                                                      .Currency = "MXN",
                                                      .RateCents = 2000,
                                                      .FreeMinutes = 10,
                                                      .ExitGraceMinutes = 15}));
  f.enter("ABC123");
  EXPECT_EQ(f.printer.tickets().at(0).facilityName, "Plaza Norte");
}

// The lane's PrinterMode chooses the device: "simulate" the file printer, "network" the network
// printer, and anything else none. Each failure adds a warning, printer first, joined by "; ". The
// entry still succeeds and the barrier is always tried.
TEST(RegisterEntry, DeviceTroubleNeverFailsTheEntry) {
  struct Case {
    const char* name;
    const char* printerMode;
    bool printerFails;
    bool barrierFails;
    const char* warning;
    std::vector<std::string> kinds;
  } cases[] = {
      {"file printer",
       "simulate",
       false,
       false,
       "",
       {"entry_detected", "ticket_simulated", "gate_opened"}},
      {"network printer",
       "network",
       false,
       false,
       "",
       {"entry_detected", "ticket_printed", "gate_opened"}},
      {"no printer",
       "none",
       false,
       false,
       "carril sin impresora de boletos",
       {"entry_detected", "gate_opened"}},
      {"unknown printer mode",
       "laser",
       false,
       false,
       "carril sin impresora de boletos",
       {"entry_detected", "gate_opened"}},
      {"printer fails",
       "network",
       true,
       false,
       "no se pudo imprimir el boleto",
       {"entry_detected", "printer_error", "gate_opened"}},
      {"barrier fails",
       "simulate",
       false,
       true,
       "no se pudo abrir la barrera",
       {"entry_detected", "ticket_simulated", "barrier_error"}},
      {"no printer and barrier fails",
       "none",
       false,
       true,
       "carril sin impresora de boletos; no se pudo abrir la barrera",
       {"entry_detected", "barrier_error"}},
      {"both fail",
       "simulate",
       true,
       true,
       "no se pudo imprimir el boleto; no se pudo abrir la barrera",
       {"entry_detected", "printer_error", "barrier_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    f.editLane("entry-main", [&](BarrierConfig& l) {
      l.PrinterMode = c.printerMode;
      l.PrinterAddr = "127.0.0.1:9100";
    });
    if (c.printerFails) {
      // Both printers fail, so whichever one the mode picks fails.
      f.printer.fail("impresora sin papel");
      f.networkPrinter.fail("impresora sin papel");
    }
    if (c.barrierFails) f.barrier.fail("barrera sin respuesta");

    auto entered = f.service.RegisterEntry(f.ctx, "ABC123", "entry");
    ASSERT_TRUE(entered) << entered.error().message();
    EXPECT_EQ(entered->Warning, c.warning);
    EXPECT_EQ(f.stay(entered->Session.ID).Status, kStatusActive);
    EXPECT_EQ(f.eventKinds(), c.kinds);
    EXPECT_EQ(f.barrier.calls(), std::vector<std::string>{"entry-main"});

    // Only the printer matching the mode receives a ticket, even when that printer fails.
    const std::string mode = c.printerMode;
    EXPECT_EQ(f.printer.tickets().size(), mode == "simulate" ? 1u : 0u);
    auto network = f.networkPrinter.tickets();
    ASSERT_EQ(network.size(), mode == "network" ? 1u : 0u);
    if (!network.empty()) {
      EXPECT_EQ(network[0].address, "127.0.0.1:9100");
    }
    // The error events carry the device's own message, not the warning shown to the operator.
    for (const Event& e : f.events()) {
      if (e.Kind == "printer_error") {
        EXPECT_EQ(e.Message, "impresora sin papel");
      } else if (e.Kind == "barrier_error") {
        EXPECT_EQ(e.Message, "barrera sin respuesta");
      }
    }
  }
}

// "abc-123", "ABC 123" and "ABC123" are one plate once normalised. A paid stay that has not left
// still blocks a new entry, and after the exit the plate can enter again as a new stay.
TEST(RegisterEntry, OneOpenStayPerPlate) {
  ServiceFixture f;
  Session first = f.enter("abc-123");
  EXPECT_TRUE(Is(f.service.RegisterEntry(f.ctx, "ABC 123", "").error(), ErrDuplicateEntry));

  f.clock.advance(5min);
  f.pay(first.ID);
  auto whilePaid = f.service.RegisterEntry(f.ctx, "ABC123", "");
  ASSERT_FALSE(whilePaid);
  EXPECT_EQ(whilePaid.error().message(), "el vehiculo ya tiene una estancia abierta");

  // The exit at the paid moment falls within the grace, so the stay closes and the plate is free.
  ASSERT_TRUE(f.service.ExitByPlate(f.ctx, "ABC123", "")->Authorized);
  f.clock.advance(1h);
  Session second = f.enter("ABC123");
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(second.Status, kStatusActive);
}

// The trigger makes the stay insert fail. Since nothing after the insert runs, no event, ticket or
// barrier call follows.
TEST(RegisterEntry, AFailedInsertStoresNothing) {
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  f.runSQL(
      "CREATE TRIGGER refuse_stays BEFORE INSERT ON parking_sessions "
      "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  auto entered = f.service.RegisterEntry(f.ctx, "ABC123", "");
  ASSERT_FALSE(entered);
  EXPECT_NE(entered.error().message().find("disco lleno"), std::string::npos);
  EXPECT_TRUE(f.events().empty());
  EXPECT_TRUE(f.printer.tickets().empty());
  EXPECT_TRUE(f.barrier.calls().empty());
}

// The hook runs on the first entry's clock reading, between its open-stay check and its insert. It
// starts a second entry of the same plate and waits 300ms. If the second finished in that time, it
// did not wait for the first's lock. Once the first has inserted, the second finds the open stay
// and is refused as a duplicate.
TEST(RegisterEntry, SimultaneousEntriesOfOnePlateMakeOneStay) {
  ServiceFixture f;
  std::future<Result<EntryResult>> second;
  bool secondFinishedMidway = false;
  // The first entry reads the clock between its open-stay check and its insert;
  // the second entry of the plate starts then and must wait for the insert.
  f.clock.onNextRead([&] {
    second = std::async(std::launch::async,
                        [&] { return f.service.RegisterEntry(f.ctx, "ABC-123", "entry"); });
    secondFinishedMidway = second.wait_for(300ms) == std::future_status::ready;
  });
  auto first = f.service.RegisterEntry(f.ctx, "abc123", "");
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second.valid());
  auto late = second.get();
  EXPECT_FALSE(secondFinishedMidway);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDuplicateEntry));
  EXPECT_EQ(allStays(f).size(), 1u);
}

// The hook runs while the entry barrier opens. If the plate's lock were still held, the exit would
// block and the 10s wait would time out, leaving exitFinished false. The exit is decided at once
// and refused, because the new stay is unpaid.
TEST(RegisterEntry, DevicesRunAfterThePlateLockIsReleased) {
  ServiceFixture f;
  std::future<Result<ExitResult>> exitAttempt;
  bool exitFinished = false;
  // While the entry barrier is opening, an exit of the same plate is decided at once.
  f.barrier.onNextOpen([&] {
    exitAttempt =
        std::async(std::launch::async, [&] { return f.service.ExitByPlate(f.ctx, "ABC123", ""); });
    exitFinished = exitAttempt.wait_for(10s) == std::future_status::ready;
  });
  f.enter("ABC123");
  EXPECT_TRUE(exitFinished);
  ASSERT_TRUE(exitAttempt.valid());
  auto refused = exitAttempt.get();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->Reason, "el boleto requiere pago");
}

}  // namespace
}  // namespace parking
