// The operator's main screen, manual barrier opening and the cash cuts.
#include <fmt/format.h>

#include "parking/service.h"

namespace parking {

namespace {

// Upper bounds on how many sessions and events the dashboard reads.
constexpr int64_t kDashboardSessions = 200;
constexpr int64_t kDashboardEvents = 60;

}  // namespace

// The four reads are separate: an entry or exit in between may show in one
// list and not yet in another.
Result<parking::Dashboard> Service::Dashboard(const Context& ctx) {
  auto sessions = store_.ListSessions(ctx, kDashboardSessions);
  if (!sessions) return Fail(sessions.error());

  Time now = nowUTC();
  // May come from the start-up config if stored settings are incomplete, and the tariff fields
  // shown below then follow it as well.
  Settings settings = currentSettings(ctx);
  // One moment and one set of settings price every open stay, so the amounts are comparable.
  // Exited stays keep the CurrentDue that the store returned.
  for (parking::Session& session : *sessions) {
    if (session.Status != kStatusExited) session.CurrentDue = calculateDue(session, now, settings);
  }

  auto events = store_.ListEvents(ctx, kDashboardEvents);
  if (!events) return Fail(events.error());
  // The day's counters use the same moment as the due amounts.
  auto stats = store_.Stats(ctx, now);
  if (!stats) return Fail(stats.error());
  auto barriers = store_.ListBarriers(ctx);
  if (!barriers) return Fail(barriers.error());

  parking::Dashboard board;
  board.FacilityName = settings.FacilityName;
  board.Currency = settings.Currency;
  board.RateCents = settings.RateCents;
  board.FreeMinutes = settings.FreeMinutes;
  board.Stats = *stats;
  board.Sessions = std::move(*sessions);
  board.Events = std::move(*events);
  // Disabled lanes are left out of the lane list.
  for (const BarrierConfig& barrier : *barriers) {
    if (barrier.Enabled) board.Lanes.push_back({barrier.ID, barrier.Name, barrier.Direction});
  }
  return board;
}

Status Service::OpenBarrier(const Context& ctx, const std::string& lane) {
  auto barrier = store_.FindBarrier(ctx, lane);
  if (!barrier) return Fail(barrier.error());
  // The barrier is opened with the resolved ID. A failure returns before the event, so only
  // successful openings are logged.
  if (auto opened = barrier_.Open(ctx, barrier->ID); !opened) return opened;
  Event event;
  event.Kind = "manual_gate_open";
  // Unlike admin lane events, which carry the direction, this event records the lane's ID.
  event.Lane = barrier->ID;
  event.Message = "Apertura manual desde administracion";
  addEvent(ctx, std::move(event));
  return {};
}

Result<CashCut> Service::PreviewCut(const Context& ctx) { return store_.PreviewCut(ctx, nowUTC()); }

Result<CashCut> Service::CloseCut(const Context& ctx, const parking::User& actor) {
  // The store closes the cut with the Service clock's moment; a failure there returns without
  // logging an event.
  auto cut = store_.CloseCut(ctx, nowUTC(), actor);
  if (!cut) return cut;
  Event event;
  event.Kind = "cash_cut";
  // Uses the actor's display name, not the username-and-role label of admin events.
  event.Message =
      fmt::format("Corte #{} por {}: {} centavos", cut->ID, actor.DisplayName, cut->TotalCents);
  addEvent(ctx, std::move(event));
  return cut;
}

Result<std::vector<CashCut>> Service::ListCuts(const Context& ctx) { return store_.ListCuts(ctx); }

Result<CashCut> Service::GetCut(const Context& ctx, int64_t id) { return store_.GetCut(ctx, id); }

}  // namespace parking
