/*
 * Holds the Service's shared helpers: plate normalisation with ICU character classes,
 * ticket-number formatting, the FNV-1a hash that picks a plate lock, and small wrappers that the
 * entry, dashboard and admin operations call. The Service keeps references to the store, barrier,
 * printer and logger, so those objects must outlive it, while the config, clock and
 * network-printer factory are held by value. currentSettings falls back to the start-up Config
 * whenever stored settings are unreadable or incomplete.
 */
#include "parking/service.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <chrono>

#include "parking/text.h"

namespace parking {

namespace {

// Letters and characters of the decimal-digit category pass; spaces, hyphens and dots are dropped.
bool keepsInPlate(char32_t c) {
  return u_isalpha(UChar32(c)) || u_charType(UChar32(c)) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

std::string NormalizePlate(std::string_view value) {
  const std::string trimmed = trimSpace(value);
  std::string plate;
  plate.reserve(trimmed.size());
  // The loop has no increment, so decodeUTF8 must advance pos on every call, including calls that
  // return nothing; undecodable input is skipped.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    auto c = decodeUTF8(trimmed, pos);
    // For example " abc-123 " becomes "ABC123".
    if (c && keepsInPlate(*c)) appendUTF8(plate, char32_t(u_toupper(UChar32(*c))));
  }
  return plate;
}

std::string ticketNumber(Time now, const std::string& id) {
  using namespace std::chrono;
  // Flooring to days gives UTC midnight, and subtracting it leaves the time of day that hh_mm_ss
  // splits up.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(now - day)};
  // The year is reduced modulo 100. An id shorter than four characters gives a shorter suffix, so
  // id "7f" ends the number with "-7F".
  return fmt::format("{:02d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", int(date.year()) % 100,
                     unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), toUpper(id.substr(0, 4)));
}

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 16777619u;
  }
  return hash;
}

Service::Service(Store& store, Barrier& barrier, Printer& printer, Config cfg, Logger& logger,
                 NetworkPrinterFactory networkPrinter, Clock clock)
    : store_(store),
      barrier_(barrier),
      printer_(printer),
      cfg_(std::move(cfg)),
      logger_(logger),
      networkPrinter_(std::move(networkPrinter)),
      now_(std::move(clock)) {}

Result<parking::User> Service::User(const Context& ctx, const std::string& id) {
  return store_.GetUser(ctx, id);
}

Result<parking::User> Service::Authenticate(const Context& ctx, const std::string& username,
                                            const std::string& password) {
  return store_.AuthenticateUser(ctx, username, password);
}

Result<parking::Session> Service::Session(const Context& ctx, const std::string& id) {
  return store_.FindByID(ctx, id);
}

Result<BarrierConfig> Service::resolveLane(const Context& ctx, const std::string& reference,
                                           const std::string& direction) {
  // When no lane is given, the direction name itself is passed to FindBarrier as the reference.
  auto lane = store_.FindBarrier(ctx, reference.empty() ? direction : reference);
  if (!lane) return lane;
  if (lane->Direction != direction) return Fail("el carril no corresponde a esta operacion");
  return lane;
}

std::mutex& Service::plateLock(std::string_view plate) {
  // With 256 mutexes, two plates whose hashes agree modulo 256 share a lock; that only serialises
  // them and never lets one plate use two locks.
  return plateLocks_[fnv1a32(plate) % plateLocks_.size()];
}

void Service::addEvent(const Context& ctx, Event event) {
  // Events given no time are stamped with the Service clock. A failed write is only logged, so the
  // caller's operation still reports success.
  if (event.CreatedAt == kZeroTime) event.CreatedAt = nowUTC();
  if (auto stored = store_.AddEvent(ctx, event); !stored) {
    logger_.Error("no se pudo guardar evento", {{"kind", event.Kind}, {"error", stored.error()}});
  }
}

Settings Service::currentSettings(const Context& ctx) {
  auto stored = store_.GetSettings(ctx);
  // Stored settings are used only when the name and currency are set and the grace period is
  // positive. Otherwise every field, including the rate, comes from the config: a stored grace of
  // 0 also discards a stored rate.
  if (stored && !stored->FacilityName.empty() && !stored->Currency.empty() &&
      stored->ExitGraceMinutes > 0) {
    return *stored;
  }
  // Only a read failure is logged; incomplete stored settings fall back silently.
  if (!stored) logger_.Error("no se pudo leer la configuracion", {{"error", stored.error()}});
  return Settings{
      .FacilityName = cfg_.FacilityName,
      .Currency = cfg_.Currency,
      .RateCents = cfg_.RateCents,
      .FreeMinutes = cfg_.FreeMinutes,
      .ExitGraceMinutes = wholeMinutes(cfg_.ExitGrace),
  };
}

}  // namespace parking
