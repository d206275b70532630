// Cash cuts. A cut is a range of payment numbers (FromPaymentID, ThroughPaymentID]:
// payment numbers only grow, so each cut starts where the previous one ended
// and every payment belongs to exactly one cut. The routines below take the
// lease they run on, so the preview runs them on a plain lease and the
// closing inside its transaction.
#include <algorithm>

#include "parking/store.h"

namespace parking {

namespace {

constexpr int64_t kListedCuts = 50;

struct CutStart {
  int64_t fromPaymentID = 0;
  Time openedAt = kZeroTime;
};

// Where the open cut begins: after the newest cut, at its closing time;
// before any cut, at the first payment; with no payment at all, at `now`.
Result<CutStart> cutStart(Lease& lease, Time now) {
  {
    auto last = lease.prepare(
        "SELECT through_payment_id, closed_at FROM cash_cuts ORDER BY id DESC LIMIT 1");
    if (!last) return Fail(last.error());
    auto row = last->step();
    if (!row) return Fail(row.error());
    if (*row) {
      auto closedAt = parseTime(last->text(1));
      if (!closedAt) return Fail(closedAt.error());
      return CutStart{last->integer(0), *closedAt};
    }
  }
  auto first = lease.prepare("SELECT MIN(paid_at) FROM payments");
  if (!first) return Fail(first.error());
  auto row = first->step();
  if (!row) return Fail(row.error());
  if (!*row || first->isNull(0)) return CutStart{0, now};
  auto paidAt = parseTime(first->text(0));
  if (!paidAt) return Fail(paidAt.error());
  return CutStart{0, *paidAt};
}

// Fills the method totals and the payment lines of a cut whose bounds are
// set. An open cut (no ClosedAt) also takes its count and total from them.
Status fillCut(Lease& lease, CashCut& cut) {
  cut.Methods.emplace();
  cut.Payments.emplace();
  auto methods = lease.prepare(
      "SELECT method, COUNT(*), COALESCE(SUM(amount_cents), 0) FROM payments "
      "WHERE id > ? AND id <= ? GROUP BY method ORDER BY method");
  if (!methods) return Fail(methods.error());
  auto grouped = methods->bindAll(cut.FromPaymentID, cut.ThroughPaymentID)
                     .eachRow([&](const Statement& row) -> Status {
                       CutMethod& method = cut.Methods->emplace_back();
                       method.Method = row.text(0);
                       method.Count = row.integer(1);
                       method.TotalCents = row.integer(2);
                       if (!cut.ClosedAt) {
                         cut.PaymentCount += method.Count;
                         cut.TotalCents += method.TotalCents;
                       }
                       return {};
                     });
  if (!grouped) return grouped;

  auto payments = lease.prepare(
      "SELECT p.id, s.ticket_number, s.plate, p.amount_cents, p.method, p.reference, "
      "p.cashier_name, p.paid_at FROM payments p JOIN parking_sessions s ON s.id = p.session_id "
      "WHERE p.id > ? AND p.id <= ? ORDER BY p.id");
  if (!payments) return Fail(payments.error());
  return payments->bindAll(cut.FromPaymentID, cut.ThroughPaymentID)
      .eachRow([&](const Statement& row) -> Status {
        auto paidAt = parseTime(row.text(7));
        if (!paidAt) return Fail(paidAt.error());
        CutPayment& line = cut.Payments->emplace_back();
        line.ID = row.integer(0);
        line.TicketNumber = row.text(1);
        line.Plate = row.text(2);
        line.AmountCents = row.integer(3);
        line.Method = row.text(4);
        line.Reference = row.text(5);
        line.Cashier = row.text(6);
        line.PaidAt = *paidAt;
        return {};
      });
}

// Reads a cut row whose first columns are id, opened_at, closed_at,
// closed_by, payment_count and total_cents.
Result<CashCut> scanCut(const Statement& row) {
  auto openedAt = parseTime(row.text(1));
  if (!openedAt) return Fail(openedAt.error());
  auto closedAt = parseTime(row.text(2));
  if (!closedAt) return Fail(closedAt.error());
  CashCut cut;
  cut.ID = row.integer(0);
  cut.OpenedAt = *openedAt;
  cut.ClosedAt = *closedAt;
  cut.ClosedBy = row.text(3);
  cut.PaymentCount = row.integer(4);
  cut.TotalCents = row.integer(5);
  return cut;
}

// Stores the open cut as closed and returns its number. The start, the
// totals and the row are taken in one transaction, so no payment recorded
// meanwhile can fall between the stored range and the stored totals.
Result<int64_t> closeOpenCut(Database& db, const Context& ctx, Time now,
                             const std::string& closedBy) {
  auto lease = db.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto tx = Transaction::Begin(*lease);
  if (!tx) return Fail(tx.error());
  auto start = cutStart(*lease, now);
  if (!start) return Fail(start.error());

  int64_t through = 0, count = 0, total = 0;
  {
    auto totals = lease->prepare(
        "SELECT COALESCE(MAX(id), 0), COUNT(*), COALESCE(SUM(amount_cents), 0) FROM payments "
        "WHERE id > ?");
    if (!totals) return Fail(totals.error());
    auto read = totals->bind(1, start->fromPaymentID).eachRow([&](const Statement& row) -> Status {
      through = std::max(row.integer(0), start->fromPaymentID);
      count = row.integer(1);
      total = row.integer(2);
      return {};
    });
    if (!read) return Fail(read.error());
  }
  auto insert = lease->prepare(
      "INSERT INTO cash_cuts(from_payment_id, through_payment_id, opened_at, closed_at, "
      "closed_by, payment_count, total_cents) VALUES(?,?,?,?,?,?,?)");
  if (!insert) return Fail(insert.error());
  auto inserted = insert
                      ->bindAll(start->fromPaymentID, through, formatTime(start->openedAt),
                                formatTime(now), closedBy, count, total)
                      .run();
  if (!inserted) return Fail(inserted.error());
  const int64_t id = lease->lastInsertRowid();
  if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  return id;
}

}  // namespace

Result<CashCut> Store::PreviewCut(const Context& ctx, Time now) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto start = cutStart(*lease, now);
  if (!start) return Fail(start.error());
  auto through = lease->queryInt("SELECT COALESCE(MAX(id), 0) FROM payments");
  if (!through) return Fail(through.error());
  CashCut cut;
  cut.FromPaymentID = start->fromPaymentID;
  cut.ThroughPaymentID = *through;
  cut.OpenedAt = start->openedAt;
  if (auto ok = fillCut(*lease, cut); !ok) return Fail(ok.error());
  return cut;
}

Result<CashCut> Store::CloseCut(const Context& ctx, Time now, const User& actor) {
  auto id = closeOpenCut(*db_, ctx, now, actor.DisplayName);
  if (!id) return Fail(id.error());
  return GetCut(ctx, *id);
}

Result<CashCut> Store::GetCut(const Context& ctx, int64_t id) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(
      "SELECT id, opened_at, closed_at, closed_by, payment_count, total_cents, from_payment_id, "
      "through_payment_id FROM cash_cuts WHERE id = ?");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->bind(1, id).step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound);
  auto cut = scanCut(*stmt);
  if (!cut) return Fail(cut.error());
  cut->FromPaymentID = stmt->integer(6);
  cut->ThroughPaymentID = stmt->integer(7);
  if (auto ok = fillCut(*lease, *cut); !ok) return Fail(ok.error());
  return cut;
}

Result<std::vector<CashCut>> Store::ListCuts(const Context& ctx) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = lease->prepare(
      "SELECT id, opened_at, closed_at, closed_by, payment_count, total_cents FROM cash_cuts "
      "ORDER BY id DESC LIMIT ?");
  if (!stmt) return Fail(stmt.error());
  std::vector<CashCut> cuts;
  auto read = stmt->bind(1, kListedCuts).eachRow([&](const Statement& row) -> Status {
    auto cut = scanCut(row);
    if (!cut) return Fail(cut.error());
    cuts.push_back(std::move(*cut));
    return {};
  });
  if (!read) return Fail(read.error());
  return cuts;
}

}  // namespace parking
