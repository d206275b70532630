// Fills a database with a large, plausible history for the benchmarks: stays
// entered every 57 seconds up to now (about 1,500 a day), three events per
// stay that left, a payment for every second stay, and a cash cut closed at
// every midnight. The schema and the seeded rows are the server's own: the
// database is opened through the store first, exactly as start-up does.
//
//   make_history DB [STAYS]      STAYS defaults to 1,000,000
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "parking/config.h"
#include "parking/db.h"
#include "parking/store.h"
#include "parking/text.h"
#include "peers/parking_server.h"

namespace {

using parking::Fail;
using parking::Status;

constexpr int64_t kDefaultStays = 1'000'000;
constexpr int64_t kSecondsBetweenEntries = 57;

// One row per stay with its moments as Unix seconds. Stays of even number
// stay long and pay; odd ones leave within the free period and pay 0. A stay
// still inside at `now` is paid or active by how far it got.
constexpr const char* kGenerate = R"sql(
CREATE TEMP TABLE gen AS
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?1),
hashed AS (SELECT i, (i * 2654435761) % 4294967296 AS h,
                  ?2 - (?1 - i + 1) * ?3 AS entry FROM seq),
timed AS (SELECT i, h, entry,
                 entry + CASE WHEN i % 2 = 0 THEN 900 + h % 17100 ELSE 120 + h % 420 END AS leave
          FROM hashed)
SELECT i, h, entry, leave, leave - 120 AS paid,
       printf('%08x%016x', h, i) AS id,
       CASE WHEN leave <= ?2 THEN 'exited' WHEN leave - 120 <= ?2 THEN 'paid' ELSE 'active' END
         AS status,
       CASE WHEN i % 2 = 0 THEN ((leave - entry + 3599) / 3600) * 2000 ELSE 0 END AS amount,
       CASE h % 3 WHEN 0 THEN 'cash' WHEN 1 THEN 'card' ELSE 'transfer' END AS method,
       'ABC' || printf('%05d', i % 99991) AS plate
FROM timed
)sql";

constexpr const char* kSessions = R"sql(
INSERT INTO parking_sessions(id, ticket_number, qr_token, plate, normalized_plate, entry_at,
    paid_at, paid_until, exit_at, status, amount_paid_cents, payment_method, entry_lane,
    exit_lane, created_at, updated_at)
SELECT id,
       substr(strftime('%Y%m%d-%H%M%S', entry, 'unixepoch'), 3) || '-' || upper(substr(id, 1, 4)),
       printf('%08x%016x%016x', h, i, (h * 40503) % 4294967296),
       plate, plate, strftime('%Y-%m-%dT%H:%M:%SZ', entry, 'unixepoch'),
       CASE WHEN status = 'active' THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', paid, 'unixepoch') END,
       CASE WHEN status = 'active' THEN NULL
            ELSE strftime('%Y-%m-%dT%H:%M:%SZ', paid + 900, 'unixepoch') END,
       CASE WHEN status = 'exited' THEN strftime('%Y-%m-%dT%H:%M:%SZ', leave, 'unixepoch') END,
       status,
       CASE WHEN status = 'active' THEN 0 ELSE amount END,
       CASE WHEN status = 'active' THEN '' ELSE method END,
       'entry-main',
       CASE WHEN status = 'exited' THEN 'exit-main' ELSE '' END,
       strftime('%Y-%m-%dT%H:%M:%SZ', entry, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%SZ', min(leave, ?1), 'unixepoch')
FROM gen ORDER BY i
)sql";

// Payment numbers follow the payment moments, as they do when recorded live.
constexpr const char* kPayments = R"sql(
INSERT INTO payments(session_id, amount_cents, method, reference, paid_at, cashier_name)
SELECT id, amount, method, '', strftime('%Y-%m-%dT%H:%M:%SZ', paid, 'unixepoch'), 'Caja 1'
FROM gen WHERE amount > 0 AND status != 'active' ORDER BY paid, i
)sql";

// Entry, payment and exit of each stay, numbered in time order; one exit in
// twenty is first refused.
constexpr const char* kEvents = R"sql(
INSERT INTO parking_events(session_id, kind, lane, plate, message, created_at)
SELECT id, kind, lane, plate, message, strftime('%Y-%m-%dT%H:%M:%SZ', at, 'unixepoch') FROM (
  SELECT id, 'entry_detected' AS kind, 'entry-main' AS lane, plate,
         'Entrada registrada por lectura de placa' AS message, entry AS at, i, 0 AS step FROM gen
  UNION ALL
  SELECT id, 'payment', '', plate,
         'Pago registrado: ' || amount || ' centavos (' || method || ')', paid, i, 1
  FROM gen WHERE status != 'active'
  UNION ALL
  SELECT id, CASE WHEN i % 20 = 0 THEN 'exit_denied' ELSE 'exit_authorized' END, 'exit-main',
         plate,
         CASE WHEN i % 20 = 0 THEN 'Salida rechazada: pago pendiente'
              ELSE 'Salida autorizada mediante placa' END,
         CASE WHEN i % 20 = 0 THEN paid - 60 ELSE leave END, i, 2
  FROM gen WHERE status = 'exited'
) ORDER BY at, i, step
)sql";

// One cut per past day, each starting where the previous one ended.
constexpr const char* kCuts = R"sql(
INSERT INTO cash_cuts(from_payment_id, through_payment_id, opened_at, closed_at, closed_by,
    payment_count, total_cents)
SELECT min(id) - 1, max(id), day || 'T00:00:00Z', date(day, '+1 day') || 'T00:00:00Z',
       'Caja 1', count(*), sum(amount_cents)
FROM (SELECT id, amount_cents, substr(paid_at, 1, 10) AS day FROM payments)
WHERE day < strftime('%Y-%m-%d', ?1, 'unixepoch')
GROUP BY day ORDER BY day
)sql";

// Runs `sql`, whose one parameter is the current Unix time.
Status runAt(parking::Lease& lease, const char* sql, int64_t now) {
  auto stmt = lease.prepare(sql);
  if (!stmt) return Fail(stmt.error());
  return stmt->bind(1, now).run();
}

// Writes the whole history in one transaction.
Status fill(parking::Database& db, int64_t stays, int64_t now) {
  const auto ctx = parking::Context::Background();
  auto lease = db.Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Room for the generated rows and the sorts while the history is written.
  if (auto ok = lease->exec("PRAGMA cache_size = -524288; PRAGMA temp_store = MEMORY"); !ok) {
    return ok;
  }
  auto sessions = lease->queryInt("SELECT COUNT(*) FROM parking_sessions");
  if (!sessions) return Fail(sessions.error());
  if (*sessions > 0) return Fail("la base de datos ya tiene estancias");

  auto tx = parking::Transaction::Begin(*lease);
  if (!tx) return Fail(tx.error());
  auto generate = lease->prepare(kGenerate);
  if (!generate) return Fail(generate.error());
  if (auto ok = generate->bindAll(stays, now, kSecondsBetweenEntries).run(); !ok) return ok;
  // Payments and events point to stays; cuts cover payments.
  if (auto ok = runAt(*lease, kSessions, now); !ok) return ok;
  if (auto ok = lease->exec(kPayments); !ok) return ok;
  if (auto ok = lease->exec(kEvents); !ok) return ok;
  if (auto ok = runAt(*lease, kCuts, now); !ok) return ok;
  if (auto ok = lease->exec("DROP TABLE temp.gen"); !ok) return ok;
  if (auto ok = tx->Commit(); !ok) return ok;
  return lease->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void printCounts(parking::Database& db) {
  auto lease = db.Acquire(parking::Context::Background());
  if (!lease) return;
  for (const char* table : {"parking_sessions", "payments", "parking_events", "cash_cuts"}) {
    auto count = lease->queryInt(fmt::format("SELECT COUNT(*) FROM {}", table));
    if (count) fmt::print("{}: {}\n", table, *count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "uso: %s BASE_DE_DATOS [ESTANCIAS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  int64_t stays = kDefaultStays;
  if (argc == 3) {
    auto parsed = parking::parseInt64(argv[2]);
    if (!parsed || *parsed <= 0) {
      std::fprintf(stderr, "numero de estancias invalido: %s\n", argv[2]);
      return 2;
    }
    stays = *parsed;
  }

  // The schema, settings, administrator and lanes, written as start-up does,
  // with the administrator password the benchmarks log in with.
  parking::Config cfg = parking::LoadConfig();
  cfg.AdminUser = "admin";
  cfg.AdminPassword = parking::testing::kServerAdminPassword;
  if (auto store = parking::Store::Open(path, &cfg); !store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  auto db = parking::Database::Open(path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (auto ok = fill(**db, stays, now); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message().c_str());
    return 1;
  }
  printCounts(**db);
  fmt::print("written in {:.1f} s\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}
