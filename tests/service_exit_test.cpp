// Exit authorisation by plate and by QR code, and exits racing payments and
// each other.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "service_fixture.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::ServiceFixture;
using testing::StoreLocation;

// Drives the Service's exit decisions through a ServiceFixture, whose fake clock, fake barrier and
// store the tests read back after each call. Each test enters a stay, usually pays it through the
// fixture, moves the clock, then calls ExitByPlate or ExitByQR and checks the decision, the stored
// stay, the barrier calls and the events written. With the fixture's tariff of 2000 per started
// hour, 10 free minutes and 15 minutes to leave after paying, only a paid stay inside that window
// is let out. The last two tests start a second thread from inside the barrier's opening hook, to
// show that a payment or a second exit of the same stay waits until the first exit is done.
TEST(Exit, DecidesByPaymentAndGrace) {
  // Times are offsets from kFixtureStart, the entry moment. Due is what the stay owes at the exit
  // moment, and deniedMessage is the text of the single exit_denied event.
  struct Case {
    const char* name;
    std::optional<Duration> paidAt;  // after entry; none when never paid
    Duration exitAt;                 // after entry
    const char* reason;
    int64_t due;
    const char* deniedMessage;  // nullptr when authorised
  } cases[] = {
      {"active inside the free period", std::nullopt, 5min, "el boleto requiere pago", 0,
       "Salida rechazada: pago pendiente"},
      {"active after an hour", std::nullopt, 70min, "el boleto requiere pago", 4000,
       "Salida rechazada: pago pendiente"},
      {"paid, within the grace", 5min, 19min, "Salida autorizada", 0, nullptr},
      {"paid, exactly at the end of the grace", 5min, 20min, "Salida autorizada", 0, nullptr},
      {"paid, grace over, hour still paid", 20min, 36min,
       "el tiempo de salida despues del pago vencio", 0,
       "Salida rechazada: tolerancia de salida vencida"},
      {"paid nothing, grace over, now owing", 5min, 21min,
       "el tiempo de salida despues del pago vencio", 2000,
       "Salida rechazada: tolerancia de salida vencida"},
  };
  // The rows trace the grace. Paid at 5min, the stay may leave up to 20min inclusive, so 20min
  // passes and 21min does not, and by 21min the 10 free minutes are over, so 2000 is owed. Paid at
  // 20min, the stay owes nothing at 36min because its first hour is covered, yet the lapsed grace
  // still refuses it. An active stay is refused even at 5min, when it owes 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps barrier calls and events from earlier cases out of the
    // counts.
    ServiceFixture f;
    Session stay = f.enter("ABC123");
    if (c.paidAt) {
      f.clock.set(testing::kFixtureStart + *c.paidAt);
      f.pay(stay.ID);
    }
    const Time now = testing::kFixtureStart + c.exitAt;
    f.clock.set(now);
    const std::size_t eventsBefore = f.events().size();

    // The lower-case, dashed plate must match the stored ABC123, and the empty lane must resolve
    // to exit-main, as the event and stay fields below show.
    auto result = f.service.ExitByPlate(f.ctx, "abc-123", "");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Reason, c.reason);
    ASSERT_TRUE(result->Session);
    EXPECT_EQ(result->Session->CurrentDue, c.due);
    auto events = f.events();
    // Drops the events written by the entry and the payment, so only those written by this exit
    // remain.
    events.erase(events.begin(), events.begin() + long(eventsBefore));

    if (c.deniedMessage != nullptr) {
      EXPECT_FALSE(result->Authorized);
      // A refusal leaves the stay as it was: paid if a payment was taken, active otherwise.
      EXPECT_EQ(f.stay(stay.ID).Status, c.paidAt ? kStatusPaid : kStatusActive);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Kind, "exit_denied");
      EXPECT_EQ(events[0].Message, c.deniedMessage);
      EXPECT_EQ(f.barrier.calls().size(), 1u);  // the entry's only
    } else {
      EXPECT_TRUE(result->Authorized);
      EXPECT_EQ(result->Session->Status, kStatusExited);
      EXPECT_EQ(result->Session->ExitAt, now);
      EXPECT_EQ(result->Session->ExitLane, "exit-main");
      Session stored = f.stay(stay.ID);
      EXPECT_EQ(stored.Status, kStatusExited);
      EXPECT_EQ(stored.ExitAt, now);
      EXPECT_EQ(stored.ExitLane, "exit-main");
      // The exit opens the barrier exactly once, after the entry's opening.
      EXPECT_EQ(f.barrier.calls(), (std::vector<std::string>{"entry-main", "exit-main"}));
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].Kind, "exit_authorized");
      EXPECT_EQ(events[0].Message, "Salida autorizada mediante placa");
      EXPECT_EQ(events[1].Kind, "gate_opened");
      EXPECT_EQ(events[1].Message, "Barrera de salida abierta");
    }
    // Refusals and exits alike stamp every event with the stay, the exit lane, the stored
    // upper-case plate and the clock's reading at the exit.
    for (const Event& e : events) {
      EXPECT_EQ(e.SessionID, stay.ID);
      EXPECT_EQ(e.Lane, "exit-main");
      EXPECT_EQ(e.Plate, "ABC123");
      EXPECT_EQ(e.CreatedAt, now);
    }
  }
}

// After the stay has left, neither its plate, an unknown plate nor its ticket's QR finds an open
// stay. Each is a successful result with Authorized false rather than an error, and each still
// writes an exit_denied event.
TEST(Exit, NoOpenStayIsRefusedWithAnEvent) {
  ServiceFixture f;
  Session stay = f.enter("ABC123");
  f.clock.advance(5min);
  f.pay(stay.ID);
  ASSERT_TRUE(f.service.ExitByPlate(f.ctx, "ABC123", "exit")->Authorized);

  // Braced initialisers run in order, so the three attempts write their events in the same order
  // as the array entries.
  struct Attempt {
    Result<ExitResult> result;
    const char* plate;
  } attempts[] = {
      {f.service.ExitByPlate(f.ctx, "ABC123", ""), "ABC123"},  // already left
      {f.service.ExitByPlate(f.ctx, "ZZZ999", ""), "ZZZ999"},
      {f.service.ExitByQR(f.ctx, "PARKING:" + stay.QRToken, ""), ""},
  };
  auto events = f.events();
  ASSERT_GE(events.size(), std::size(attempts));
  // Keeps only the last three events, one per attempt, since the entry, payment and exit came
  // before them.
  events.erase(events.begin(), events.end() - long(std::size(attempts)));
  for (std::size_t i = 0; i < std::size(attempts); ++i) {
    const auto& result = attempts[i].result;
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->Authorized);
    // The result's reason speaks of a ticket while the event's message speaks of a stay; both are
    // checked exactly.
    EXPECT_EQ(result->Reason, "No se encontro un boleto abierto");
    EXPECT_FALSE(result->Session);
    EXPECT_EQ(events[i].Kind, "exit_denied");
    EXPECT_EQ(events[i].Message, "No se encontro una estancia abierta");
    EXPECT_EQ(events[i].SessionID, "");
    EXPECT_EQ(events[i].Lane, "exit-main");
    // A QR scan that finds no stay has no plate to record, so its event's plate is empty.
    EXPECT_EQ(events[i].Plate, attempts[i].plate);
    // The clock moved only once, before the payment, so all three attempts and their events share
    // that moment.
    EXPECT_EQ(events[i].CreatedAt, testing::kFixtureStart + 5min);
  }
}

// Every case fails with an error rather than a denial, and none writes an event. Cases that could
// fail in two ways show which check comes first.
TEST(Exit, RefusesBadInputAndWrongLanesWithoutEvents) {
  ServiceFixture f;
  // With the default exit lane disabled, an empty lane resolves to nothing and fails as not found.
  f.editLane("exit-main", [](BarrierConfig& l) { l.Enabled = false; });
  struct Case {
    const char* name;
    std::function<Result<ExitResult>()> attempt;
    const char* error;
  } cases[] = {
      {"short plate, checked before the lane",
       [&] { return f.service.ExitByPlate(f.ctx, "A-1", "entry"); }, "la placa no es valida"},
      {"entry lane", [&] { return f.service.ExitByPlate(f.ctx, "ABC123", "entry-main"); },
       "el carril no corresponde a esta operacion"},
      {"disabled lane", [&] { return f.service.ExitByPlate(f.ctx, "ABC123", ""); },
       "registro no encontrado"},
      {"QR by entry lane", [&] { return f.service.ExitByQR(f.ctx, "abc", "entry"); },
       "el carril no corresponde a esta operacion"},
      {"blank QR, checked before the lane",
       [&] { return f.service.ExitByQR(f.ctx, " \t ", "entry"); }, "codigo QR vacio"},
      {"bare prefix", [&] { return f.service.ExitByQR(f.ctx, "PARKING:", ""); }, "codigo QR vacio"},
      {"prefix between blanks", [&] { return f.service.ExitByQR(f.ctx, "  PARKING: \n", ""); },
       "codigo QR vacio"},
  };
  // A three-character plate like A-1 is rejected before the entry lane would be, while a non-blank
  // QR reaches the lane check. Input that is only whitespace, or only the PARKING: prefix after
  // trimming, counts as an empty code.
  for (const auto& c : cases) {
    auto result = c.attempt();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }
  // Checks the error kinds behind two of the messages: two characters is still too short for a
  // plate, and the disabled lane yields ErrNotFound.
  EXPECT_TRUE(Is(f.service.ExitByPlate(f.ctx, "A1", "").error(), ErrInvalidPlate));
  EXPECT_TRUE(Is(f.service.ExitByPlate(f.ctx, "ABC123", "").error(), ErrNotFound));
  EXPECT_TRUE(f.events().empty());
}

// One fixture serves every case, so each case uses its own plate to get a separate stay. Paying at
// the fixture's start charges nothing but still marks the stay paid.
TEST(ExitByQR, AcceptsThePayloadOrTheBareToken) {
  // Surrounding whitespace is trimmed and one upper-case PARKING: prefix is stripped. A lower-case
  // prefix, a doubled prefix or a space after the prefix therefore leaves a token that matches no
  // stay.
  struct Case {
    const char* plate;
    std::string (*scan)(const std::string& token);
    bool found;
  } cases[] = {
      {"QRA001", [](const std::string& t) { return "PARKING:" + t; }, true},
      {"QRA002", [](const std::string& t) { return t; }, true},
      {"QRA003", [](const std::string& t) { return " \tPARKING:" + t + "\r\n"; }, true},
      {"QRA004", [](const std::string& t) { return "parking:" + t; }, false},
      {"QRA005", [](const std::string& t) { return "PARKING:PARKING:" + t; }, false},
      {"QRA006", [](const std::string& t) { return "PARKING: " + t; }, false},
  };
  ServiceFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plate);
    Session stay = f.enter(c.plate);
    f.pay(stay.ID);
    const std::string scanned = c.scan(stay.QRToken);
    auto result = f.service.ExitByQR(f.ctx, scanned, "exit-main");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Authorized, c.found) << scanned;
    auto events = f.events();
    if (c.found) {
      // The second-to-last event is the exit's authorisation, and the barrier opening follows it.
      EXPECT_EQ(events.end()[-2].Message, "Salida autorizada mediante QR de respaldo");
      EXPECT_EQ(events.back().Kind, "gate_opened");
    } else {
      EXPECT_EQ(result->Reason, "No se encontro un boleto abierto");
      EXPECT_EQ(events.back().Kind, "exit_denied");
      EXPECT_EQ(events.back().Plate, "");
      // An unmatched scan leaves the stay paid, ready for a later exit.
      EXPECT_EQ(f.stay(stay.ID).Status, kStatusPaid);
    }
  }
}

// Paid at 30min, the stay has until 45min to leave, so both the first try at 32min and the retry
// at 34min fall inside that grace.
TEST(Exit, AFailingBarrierLeavesTheStayPaidForARetry) {
  ServiceFixture f;
  Session stay = f.enter("ABC123");
  f.clock.advance(30min);
  f.pay(stay.ID);
  f.barrier.fail("sin respuesta del controlador");
  f.clock.advance(2min);

  auto failed = f.service.ExitByPlate(f.ctx, "ABC123", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no se pudo abrir la barrera: sin respuesta del controlador");
  // The barrier's own failure is kept as the cause beneath the wrapping message.
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "sin respuesta del controlador");
  // The stay is not closed when the barrier fails, and the failure is recorded as a barrier_error
  // event tied to the stay.
  EXPECT_EQ(f.stay(stay.ID).Status, kStatusPaid);
  Event last = f.events().back();
  EXPECT_EQ(last.Kind, "barrier_error");
  EXPECT_EQ(last.Message, "sin respuesta del controlador");
  EXPECT_EQ(last.SessionID, stay.ID);

  f.barrier.repair();
  f.clock.advance(2min);
  auto retried = f.service.ExitByPlate(f.ctx, "ABC123", "");
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_TRUE(retried->Authorized);
  EXPECT_EQ(f.stay(stay.ID).Status, kStatusExited);
}

// Needs a file store so that runSQL's second connection can plant a trigger that aborts only the
// change of status to exited.
TEST(Exit, AFailedCloseIsReportedAfterTheBarrierOpened) {
  ServiceFixture f(testing::fixtureConfig(), StoreLocation::File);
  Session stay = f.enter("ABC123");
  f.clock.advance(30min);
  f.pay(stay.ID);
  f.runSQL(
      "CREATE TRIGGER refuse_exits BEFORE UPDATE OF status ON parking_sessions "
      "WHEN NEW.status = 'exited' BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  auto result = f.service.ExitByPlate(f.ctx, "ABC123", "");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("disco lleno"), std::string::npos);
  // The barrier has already opened for exit-main when the write fails. The error is still
  // returned, the stay stays paid, and no exit event follows the payment's.
  EXPECT_EQ(f.barrier.calls().back(), "exit-main");
  EXPECT_EQ(f.stay(stay.ID).Status, kStatusPaid);
  EXPECT_EQ(f.eventKinds().back(), "payment");
}

// Paid at 30min and leaving at 35min, well inside the grace.
TEST(Exit, PaymentAndExitOfOneVehicleNeverInterleave) {
  ServiceFixture f;
  Session stay = f.enter("ABC123");
  f.clock.advance(30min);
  f.pay(stay.ID);
  f.clock.advance(5min);

  std::future<Result<PaymentResult>> payment;
  bool paidWhileOpening = false;
  // While the exit barrier opens, the cashier takes a payment of the same stay:
  // it must wait for the exit to finish and then find the stay closed.
  f.barrier.onNextOpen([&] {
    // The hook runs on the exit's own thread inside the barrier's Open, so the payment starts
    // while the exit is mid-way. If the payment finished within 300ms, it was not held back.
    payment = std::async(std::launch::async,
                         [&] { return f.service.Pay(f.ctx, stay.ID, "card", "", nullptr); });
    paidWhileOpening = payment.wait_for(300ms) == std::future_status::ready;
  });
  auto exited = f.service.ExitByPlate(f.ctx, "ABC123", "");
  ASSERT_TRUE(exited) << exited.error().message();
  EXPECT_TRUE(exited->Authorized);
  // A valid future shows the hook actually ran, so a payment was attempted.
  ASSERT_TRUE(payment.valid());
  auto paid = payment.get();
  EXPECT_FALSE(paidWhileOpening);
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error().message(), "la estancia ya fue cerrada");
  // The refused card payment leaves the method recorded by the earlier cash payment.
  EXPECT_EQ(f.stay(stay.ID).PaymentMethod, "cash");
}

// The QR exit starts while the plate exit is opening the barrier. It must wait, then find the stay
// already closed and be denied without opening the barrier a second time.
TEST(Exit, TwoReadingsOfOneVehicleOpenTheBarrierOnce) {
  ServiceFixture f;
  Session stay = f.enter("ABC123");
  f.clock.advance(30min);
  f.pay(stay.ID);

  std::future<Result<ExitResult>> byQR;
  bool qrDecidedWhileOpening = false;
  // The camera's plate reading opens the barrier while the driver also scans the ticket.
  f.barrier.onNextOpen([&] {
    byQR = std::async(std::launch::async,
                      [&] { return f.service.ExitByQR(f.ctx, "PARKING:" + stay.QRToken, ""); });
    qrDecidedWhileOpening = byQR.wait_for(300ms) == std::future_status::ready;
  });
  auto byPlate = f.service.ExitByPlate(f.ctx, "ABC123", "");
  ASSERT_TRUE(byPlate) << byPlate.error().message();
  EXPECT_TRUE(byPlate->Authorized);
  ASSERT_TRUE(byQR.valid());
  auto second = byQR.get();
  EXPECT_FALSE(qrDecidedWhileOpening);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Authorized);
  EXPECT_EQ(second->Reason, "No se encontro un boleto abierto");
  // One opening for the entry and one for the exit; the QR reading added none.
  EXPECT_EQ(f.barrier.calls(), (std::vector<std::string>{"entry-main", "exit-main"}));
}

}  // namespace
}  // namespace parking
