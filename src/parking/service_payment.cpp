#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "parking/service.h"
#include "parking/text.h"

namespace parking {

namespace {

// How many units have started within `elapsed`: rounded up for a positive
// remainder, toward zero otherwise. Never overflows, unlike converting a
// count of units into nanoseconds.
int64_t startedUnits(Duration elapsed, Duration unit) {
  int64_t units = elapsed / unit;
  if (elapsed % unit > Duration::zero()) ++units;
  return units;
}

}  // namespace

int64_t calculateDue(const Session& session, Time now, const Settings& settings) {
  using namespace std::chrono;
  const Duration elapsed = now - session.EntryAt;
  // The free period is a threshold: once exceeded, every started hour since entry counts.
  if (startedUnits(elapsed, minutes(1)) <= settings.FreeMinutes) return 0;
  const int64_t billableHours = std::max<int64_t>(startedUnits(elapsed, hours(1)), 1);
  int64_t total = 0;
  // The tariff may come unchecked from the environment; an unrepresentable total
  // is the largest amount rather than a wrapped (possibly negative) one.
  if (__builtin_mul_overflow(settings.RateCents, billableHours, &total)) {
    return settings.RateCents > 0 ? std::numeric_limits<int64_t>::max() : 0;
  }
  return std::max<int64_t>(total - session.AmountPaid, 0);
}

Result<PaymentResult> Service::Pay(const Context& ctx, const std::string& sessionID,
                                   const std::string& method, const std::string& reference,
                                   const parking::User* actor) {
  auto unlocked = store_.FindByID(ctx, sessionID);
  if (!unlocked) return Fail(unlocked.error());

  std::lock_guard hold(plateLock(unlocked->Plate));
  auto stay = store_.FindByID(ctx, sessionID);
  if (!stay) return Fail(stay.error());
  if (stay->Status == kStatusExited) return Fail("la estancia ya fue cerrada");

  const Time now = nowUTC();
  const Settings settings = currentSettings(ctx);
  const int64_t charge = calculateDue(*stay, now, settings);
  const Time paidUntil = now + std::chrono::minutes(settings.ExitGraceMinutes);
  const std::string cashier = actor != nullptr ? actor->DisplayName : "";
  const std::string paidMethod = method.empty() ? "cash" : method;
  if (auto recorded = store_.RecordPayment(ctx, stay->ID, charge, paidMethod, trimSpace(reference),
                                           now, paidUntil, cashier);
      !recorded) {
    return Fail(recorded.error());
  }

  auto paid = store_.FindByID(ctx, stay->ID);
  if (!paid) return Fail(paid.error());
  addEvent(ctx,
           Event{.SessionID = paid->ID,
                 .Kind = "payment",
                 .Lane = {},
                 .Plate = paid->Plate,
                 .Message = fmt::format("Pago registrado: {} centavos ({})", charge, paidMethod),
                 .CreatedAt = now});
  return PaymentResult{.Session = *paid, .Charged = charge};
}

}  // namespace parking
