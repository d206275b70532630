/*
 * Handles a vehicle leaving through an exit lane, identified either by its normalized plate or by
 * a QR token with its prefix stripped. Both public entry points validate their input, resolve the
 * lane as an exit lane and hand over to exit. exit looks up the open stay twice: once without a
 * lock to learn its plate, then again under that plate's lock, so it works with the same lock Pay
 * takes. A stay leaves only when it is paid and still inside PaidUntil; then the barrier opens,
 * the store closes the stay and events are logged.
 */
#include <string_view>

#include "parking/service.h"
#include "parking/text.h"

namespace parking {

namespace {

ExitResult noOpenTicket() {
  return ExitResult{
      .Authorized = false, .Reason = "No se encontro un boleto abierto", .Session = std::nullopt};
}

}  // namespace

Result<ExitResult> Service::ExitByPlate(const Context& ctx, const std::string& plate,
                                        const std::string& lane) {
  const std::string normalized = NormalizePlate(plate);
  // Plates with fewer than three characters after normalization are rejected before any lane or
  // stay lookup.
  if (normalized.size() < 3) return Fail(ErrInvalidPlate);
  auto exitLane = resolveLane(ctx, lane, "exit");
  if (!exitLane) return Fail(exitLane.error());
  // An empty token is what makes exit search by plate.
  return exit(ctx, normalized, "", exitLane->ID);
}

Result<ExitResult> Service::ExitByQR(const Context& ctx, const std::string& rawToken,
                                     const std::string& lane) {
  std::string token = trimSpace(rawToken);
  if (token.starts_with(kQRPrefix)) token.erase(0, kQRPrefix.size());
  // A token that held only the prefix or whitespace ends up empty here, and an empty token would
  // make exit search by plate instead.
  if (token.empty()) return Fail("codigo QR vacio");
  auto exitLane = resolveLane(ctx, lane, "exit");
  if (!exitLane) return Fail(exitLane.error());
  return exit(ctx, "", token, exitLane->ID);
}

Result<ExitResult> Service::exit(const Context& ctx, const std::string& plate,
                                 const std::string& token, const std::string& lane) {
  // ExitByQR never passes an empty token, so the token's emptiness alone decides which lookup is
  // used.
  const bool byPlate = token.empty();
  auto findOpen = [&] {
    return byPlate ? store_.FindOpenByPlate(ctx, plate) : store_.FindOpenByToken(ctx, token);
  };

  // The first look-up only learns which plate to lock; every decision uses the second.
  auto unlocked = findOpen();
  if (!unlocked) {
    if (!Is(unlocked.error(), ErrNotFound)) return Fail(unlocked.error());
    addEvent(ctx, Event{.SessionID = {},
                        .Kind = "exit_denied",
                        .Lane = lane,
                        .Plate = plate,
                        .Message = "No se encontro una estancia abierta"});
    return noOpenTicket();
  }

  std::lock_guard hold(plateLock(unlocked->Plate));
  auto stay = findOpen();
  if (!stay) {
    // The stay can disappear between the two lookups, for example when another exit closed it. The
    // answer is then the same as for a missing ticket, but no second denial event is written.
    if (Is(stay.error(), ErrNotFound)) return noOpenTicket();
    return Fail(stay.error());
  }

  const Time now = nowUTC();
  auto event = [&](const char* kind, std::string message) {
    addEvent(ctx, Event{.SessionID = stay->ID,
                        .Kind = kind,
                        .Lane = lane,
                        .Plate = stay->Plate,
                        .Message = std::move(message),
                        .CreatedAt = now});
  };
  auto refuse = [&](const char* message, const ErrorKind& reason) {
    event("exit_denied", message);
    // The returned session carries the amount owed at this moment, so the caller can show what is
    // still to pay.
    stay->CurrentDue = calculateDue(*stay, now, currentSettings(ctx));
    return ExitResult{.Authorized = false, .Reason = std::string(reason.message), .Session = *stay};
  };

  if (stay->Status != kStatusPaid || !stay->PaidUntil) {
    return refuse("Salida rechazada: pago pendiente", ErrPaymentNeeded);
  }
  if (now > *stay->PaidUntil) {
    return refuse("Salida rechazada: tolerancia de salida vencida", ErrPaymentExpired);
  }

  // The barrier opens before the stay is closed: a barrier that fails leaves the
  // stay paid, so the vehicle can try again within its grace.
  if (auto opened = barrier_.Open(ctx, lane); !opened) {
    event("barrier_error", opened.error().message());
    return Fail(
        Error::Wrap("no se pudo abrir la barrera: " + opened.error().message(), opened.error()));
  }
  // CompleteExit changes the row only while its status is still paid.
  if (auto closed = store_.CompleteExit(ctx, stay->ID, lane, now); !closed) {
    return Fail(closed.error());
  }
  // The returned copy is updated in memory to match what CompleteExit stored, rather than being
  // read again from the store.
  stay->Status = kStatusExited;
  stay->ExitAt = now;
  stay->ExitLane = lane;
  event("exit_authorized",
        std::string("Salida autorizada mediante ") + (byPlate ? "placa" : "QR de respaldo"));
  event("gate_opened", "Barrera de salida abierta");
  return ExitResult{.Authorized = true, .Reason = "Salida autorizada", .Session = *stay};
}

}  // namespace parking
