// Cash cuts: the chain of payment ranges, their totals and their reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parking/store.h"
#include "store_fixture.h"
#include "support.h"

namespace parking {
namespace {

// An instant on one fixed UTC day (sys_days is UTC), so tests can compare times exactly.
Time at(int hour, int minute) {
  using namespace std::chrono;
  return sys_days(year(2025) / 3 / 7) + hours(hour) + minutes(minute);
}

class CutsTest : public testing::FileStoreTest {
 protected:
  void SetUp() override {
    FileStoreTest::SetUp();
    // Closing a cut records the cashier's display name as ClosedBy.
    cashier.Username = "ana";
    cashier.DisplayName = "Ana Caja";
  }

  // A stay entered at 07:00.
  void enter(const std::string& id, const std::string& plate) {
    // 07:00 is earlier than every payment time the tests use.
    FileStoreTest::enter(id, plate, at(7, 0));
  }

  void pay(const std::string& id, int64_t cents, const std::string& method, Time paidAt,
           const std::string& cashierName = "Ana Caja") {
    // The reference is "ref-" plus the stay ID, which the report shows as Reference.
    ASSERT_TRUE(store->RecordPayment(ctx, id, cents, method, "ref-" + id, paidAt,
                                     paidAt + std::chrono::minutes(15), cashierName));
  }

  CashCut preview(Time now) {
    auto cut = store->PreviewCut(ctx, now);
    EXPECT_TRUE(cut.has_value()) << cut.error().message();
    return cut.value_or(CashCut{});
  }

  CashCut close(Time now) {
    auto cut = store->CloseCut(ctx, now, cashier);
    EXPECT_TRUE(cut.has_value()) << cut.error().message();
    return cut.value_or(CashCut{});
  }

  User cashier;
};

// With no earlier cut and no payments, the open range starts at the preview time, and the unsaved
// cut has ID 0.
TEST_F(CutsTest, WithoutPaymentsTheCutIsEmptyAndStillRecorded) {
  CashCut open = preview(at(9, 0));
  EXPECT_EQ(open.ID, 0);
  EXPECT_EQ(open.OpenedAt, at(9, 0));
  EXPECT_FALSE(open.ClosedAt.has_value());
  EXPECT_EQ(open.PaymentCount, 0);
  EXPECT_EQ(open.TotalCents, 0);
  EXPECT_EQ(Json(open)["methods"], Json::array());
  EXPECT_EQ(Json(open)["payments"], Json::array());

  // Closing an empty range still records cut 1, with From and Through both 0 and opened at its own
  // close time.
  CashCut closed = close(at(9, 30));
  EXPECT_EQ(closed.ID, 1);
  EXPECT_EQ(closed.FromPaymentID, 0);
  EXPECT_EQ(closed.ThroughPaymentID, 0);
  EXPECT_EQ(closed.OpenedAt, at(9, 30));
  EXPECT_EQ(closed.ClosedAt, at(9, 30));
  EXPECT_EQ(closed.PaymentCount, 0);
}

TEST_F(CutsTest, CutsChainOverThePayments) {
  enter("s1", "ABC123");
  enter("s2", "XYZ987");
  enter("s3", "JKL456");
  pay("s1", 2000, "cash", at(8, 0));
  pay("s2", 1500, "card", at(8, 30), "Beto");
  pay("s3", 500, "cash", at(9, 0));

  CashCut open = preview(at(10, 0));
  // The first open range starts at its earliest payment, 08:00. The total is 2000 + 1500 + 500 =
  // 4000.
  EXPECT_EQ(open.OpenedAt, at(8, 0));
  EXPECT_EQ(open.PaymentCount, 3);
  EXPECT_EQ(open.TotalCents, 4000);
  Json report = open;
  // Methods are grouped and sorted by name: card has one payment of 1500, cash has two totalling
  // 2500. Payments are listed in ID order.
  EXPECT_EQ(report["methods"], Json::parse(R"([{"method":"card","count":1,"total_cents":1500},
                                               {"method":"cash","count":2,"total_cents":2500}])"));
  ASSERT_EQ(open.Payments->size(), 3u);
  const CutPayment& second = (*open.Payments)[1];
  EXPECT_EQ(second.ID, 2);
  EXPECT_EQ(second.TicketNumber, "T-s2");
  EXPECT_EQ(second.Plate, "XYZ987");
  EXPECT_EQ(second.AmountCents, 1500);
  EXPECT_EQ(second.Method, "card");
  EXPECT_EQ(second.Reference, "ref-s2");
  EXPECT_EQ(second.Cashier, "Beto");
  EXPECT_EQ(second.PaidAt, at(8, 30));
  EXPECT_EQ((*open.Payments)[0].ID, 1);
  EXPECT_EQ((*open.Payments)[2].ID, 3);

  CashCut first = close(at(10, 0));
  EXPECT_EQ(first.ID, 1);
  EXPECT_EQ(first.FromPaymentID, 0);
  // Through is the last payment ID taken. The next cut starts after it.
  EXPECT_EQ(first.ThroughPaymentID, 3);
  EXPECT_EQ(first.OpenedAt, at(8, 0));
  EXPECT_EQ(first.ClosedAt, at(10, 0));
  EXPECT_EQ(first.ClosedBy, "Ana Caja");
  EXPECT_EQ(first.PaymentCount, 3);
  EXPECT_EQ(first.TotalCents, 4000);
  EXPECT_EQ(Json(first)["methods"], report["methods"]);
  EXPECT_EQ(Json(first)["payments"], report["payments"]);

  CashCut next = preview(at(11, 0));
  // Each later range opens at the previous close and starts from its ThroughPaymentID.
  EXPECT_EQ(next.OpenedAt, at(10, 0));
  EXPECT_EQ(next.FromPaymentID, 3);
  EXPECT_EQ(next.PaymentCount, 0);
  EXPECT_TRUE(next.Payments->empty());

  // An empty later cut is still recorded, with From equal to Through.
  CashCut again = close(at(11, 0));
  EXPECT_EQ(again.ID, 2);
  EXPECT_EQ(again.FromPaymentID, 3);
  EXPECT_EQ(again.ThroughPaymentID, 3);
  EXPECT_EQ(again.OpenedAt, at(10, 0));
  EXPECT_EQ(again.PaymentCount, 0);
  EXPECT_EQ(again.TotalCents, 0);

  pay("s1", 700, "cash", at(11, 30));
  CashCut later = preview(at(12, 0));
  EXPECT_EQ(later.OpenedAt, at(11, 0));
  EXPECT_EQ(later.PaymentCount, 1);
  EXPECT_EQ(later.TotalCents, 700);
}

TEST_F(CutsTest, ClosingTakesPaymentsRecordedAfterThePreview) {
  enter("s1", "ABC123");
  enter("s2", "XYZ987");
  pay("s1", 2000, "cash", at(8, 0));
  EXPECT_EQ(preview(at(9, 0)).PaymentCount, 1);
  pay("s2", 1000, "card", at(9, 5));

  // Closing recounts at close time. Payment 2, recorded after the preview, is included.
  CashCut closed = close(at(9, 10));
  EXPECT_EQ(closed.ThroughPaymentID, 2);
  EXPECT_EQ(closed.PaymentCount, 2);
  EXPECT_EQ(closed.TotalCents, 3000);
  EXPECT_EQ(closed.Payments->size(), 2u);
  EXPECT_EQ(preview(at(9, 20)).PaymentCount, 0);
}

// Two payers record 40 payments each while 15 closings run. Afterwards the cuts must chain without
// gaps, and the cuts plus the open range must count all 80 payments exactly once.
TEST_F(CutsTest, PaymentsDuringClosingsLandInExactlyOneCut) {
  constexpr int kPayers = 2, kPaymentsEach = 40, kClosings = 15;
  for (int p = 0; p < kPayers; ++p) enter("s" + std::to_string(p), "PLACA" + std::to_string(p));
  std::vector<std::thread> threads;
  for (int p = 0; p < kPayers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPaymentsEach; ++i) {
        EXPECT_TRUE(store->RecordPayment(ctx, "s" + std::to_string(p), 100, "cash", "", at(8, 0),
                                         at(8, 15)));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kClosings; ++i) EXPECT_TRUE(store->CloseCut(ctx, at(9, 0), cashier));
  });
  for (auto& t : threads) t.join();

  int64_t counted = preview(at(10, 0)).PaymentCount;
  int64_t previousThrough = 0;
  for (int64_t id = 1; id <= kClosings; ++id) {
    auto cut = store->GetCut(ctx, id);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->FromPaymentID, previousThrough);
    EXPECT_EQ(int64_t(cut->Payments->size()), cut->PaymentCount);
    EXPECT_EQ(cut->TotalCents, 100 * cut->PaymentCount);
    previousThrough = cut->ThroughPaymentID;
    counted += cut->PaymentCount;
  }
  EXPECT_EQ(counted, kPayers * kPaymentsEach);
}

TEST_F(CutsTest, ListShowsTheNewestFiftyWithoutDetails) {
  auto none = store->ListCuts(ctx);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  enter("s1", "ABC123");
  for (int i = 0; i < 60; ++i) {
    // Only the 60th cut has a payment, so the newest listed cut totals 900.
    if (i == 59) pay("s1", 900, "cash", at(8, 0));
    close(at(9, 0));
  }
  auto cuts = store->ListCuts(ctx);
  ASSERT_TRUE(cuts.has_value());
  ASSERT_EQ(cuts->size(), 50u);
  EXPECT_EQ(cuts->front().ID, 60);
  EXPECT_EQ(cuts->front().TotalCents, 900);
  EXPECT_EQ(cuts->front().ClosedBy, "Ana Caja");
  // Newest first and limited to fifty: IDs 60 down to 11.
  EXPECT_EQ(cuts->back().ID, 11);
  Json listed = cuts->front();
  // Listed cuts carry no method or payment details, so both serialise as null.
  EXPECT_TRUE(listed["methods"].is_null());
  EXPECT_TRUE(listed["payments"].is_null());

  EXPECT_TRUE(Is(store->GetCut(ctx, 61).error(), ErrNotFound));
}

TEST_F(CutsTest, FailedCloseWritesNothing) {
  enter("s1", "ABC123");
  pay("s1", 2000, "cash", at(8, 0));
  // Makes every insert into cash_cuts abort with this message.
  raw->exec(
      "CREATE TRIGGER falla BEFORE INSERT ON cash_cuts BEGIN SELECT RAISE(ABORT, 'corte "
      "rechazado'); END");
  auto failed = store->CloseCut(ctx, at(9, 0), cashier);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "corte rechazado");
  EXPECT_TRUE(store->ListCuts(ctx)->empty());

  raw->exec("DROP TRIGGER falla");
  // The refused close left the payment open, so the next close takes it.
  EXPECT_EQ(close(at(9, 10)).PaymentCount, 1);
}

TEST_F(CutsTest, UnreadableStoredTimesFail) {
  enter("s1", "ABC123");
  pay("s1", 2000, "cash", at(8, 0));
  close(at(9, 0));
  pay("s1", 500, "cash", at(9, 30));

  // Payment 2 is in the open range, so the preview fails. Cut 1 holds only payment 1 and still
  // reads.
  raw->exec("UPDATE payments SET paid_at='manana' WHERE id=2");
  EXPECT_FALSE(store->PreviewCut(ctx, at(10, 0)).has_value());
  EXPECT_TRUE(store->GetCut(ctx, 1).has_value());

  // An unreadable closed_at makes listing, reading and closing fail. A new cut opens at the
  // previous close time, so closing needs to read it.
  raw->exec("UPDATE cash_cuts SET closed_at='nunca'");
  EXPECT_FALSE(store->ListCuts(ctx).has_value());
  EXPECT_FALSE(store->GetCut(ctx, 1).has_value());
  EXPECT_FALSE(store->CloseCut(ctx, at(10, 0), cashier).has_value());
}

}  // namespace
}  // namespace parking
