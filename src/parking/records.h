#pragma once
// The records that carry the facility's data through the system, and their
// JSON forms (keys in documented order; optional fields left out when empty).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "parking/timefmt.h"

namespace parking {

using Json = nlohmann::ordered_json;

inline constexpr const char* kStatusActive = "active";
inline constexpr const char* kStatusPaid = "paid";
inline constexpr const char* kStatusExited = "exited";

// One stay of a vehicle, from entry to exit.
struct Session {
  std::string ID;
  std::string TicketNumber;
  std::string QRToken;
  std::string Plate;  // normalised plate
  Time EntryAt = kZeroTime;
  std::optional<Time> PaidAt;
  std::optional<Time> PaidUntil;
  std::optional<Time> ExitAt;
  std::string Status;
  int64_t AmountPaid = 0;
  int64_t CurrentDue = 0;  // never stored; computed by the operation that shows it
  std::string PaymentMethod;
  std::string EntryLane;
  std::string ExitLane;
};

// One line of the facility's activity log.
struct Event {
  int64_t ID = 0;
  std::string SessionID;
  std::string Kind;
  std::string Lane;
  std::string Plate;
  std::string Message;
  Time CreatedAt = kZeroTime;
};

// The day's counters of the dashboard.
struct Stats {
  int64_t Occupied = 0;
  int64_t EntriesToday = 0;
  int64_t ExitsToday = 0;
  int64_t RevenueToday = 0;
  int64_t DeniedToday = 0;
};

// The tariff and facility settings.
struct Settings {
  std::string FacilityName;
  std::string Currency;
  int64_t RateCents = 0;
  int64_t FreeMinutes = 0;
  int64_t ExitGraceMinutes = 0;
};

// A console user; the password hash never leaves the store.
struct User {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string Role;  // "admin" or "operator"
  bool Active = false;
  Time CreatedAt = kZeroTime;
};

// One lane: its barrier, its LPR camera and its ticket printer. The two
// passwords are never written to JSON; the *_set flags say whether one is stored.
struct BarrierConfig {
  std::string ID;
  std::string Name;
  std::string Direction;  // "entry" or "exit"
  std::string Mode;       // "simulate" or "http"
  std::string Endpoint;
  std::string Method;
  std::string RequestBody;
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  std::string CameraURL;
  std::string CameraUsername;
  std::string CameraPassword;
  bool CameraPasswordSet = false;
  std::string PrinterMode;  // "none", "simulate" or "network"
  std::string PrinterAddr;
  bool Enabled = false;
};

struct CutMethod {
  std::string Method;
  int64_t Count = 0;
  int64_t TotalCents = 0;
};

// One line of a cash-cut report.
struct CutPayment {
  int64_t ID = 0;
  std::string TicketNumber;
  std::string Plate;
  int64_t AmountCents = 0;
  std::string Method;
  std::string Reference;
  std::string Cashier;
  Time PaidAt = kZeroTime;
};

// A cash cut: the payments with numbers in (FromPaymentID, ThroughPaymentID].
struct CashCut {
  int64_t ID = 0;  // 0 for the open cut
  int64_t FromPaymentID = 0;
  int64_t ThroughPaymentID = 0;
  Time OpenedAt = kZeroTime;
  std::optional<Time> ClosedAt;
  std::string ClosedBy;
  int64_t PaymentCount = 0;
  int64_t TotalCents = 0;
  std::optional<std::vector<CutMethod>> Methods;    // absent serialises as null
  std::optional<std::vector<CutPayment>> Payments;  // absent serialises as null
};

struct EntryResult {
  parking::Session Session;
  std::string Warning;
};

struct ExitResult {
  bool Authorized = false;
  std::string Reason;
  std::optional<parking::Session> Session;
};

struct PaymentResult {
  parking::Session Session;
  int64_t Charged = 0;
};

struct LaneSummary {
  std::string ID;
  std::string Name;
  std::string Direction;
};

struct Dashboard {
  std::string FacilityName;
  std::string Currency;
  int64_t RateCents = 0;
  int64_t FreeMinutes = 0;
  std::optional<parking::User> CurrentUser;
  std::vector<LaneSummary> Lanes;
  parking::Stats Stats;
  std::vector<parking::Session> Sessions;
  std::vector<parking::Event> Events;
};

struct Administration {
  parking::Settings Settings;
  std::vector<BarrierConfig> Barriers;
  std::vector<parking::User> Users;
};

void to_json(Json& j, const Session& v);
void to_json(Json& j, const Event& v);
void to_json(Json& j, const Stats& v);
void to_json(Json& j, const Settings& v);
void to_json(Json& j, const User& v);
void to_json(Json& j, const BarrierConfig& v);
void to_json(Json& j, const CutMethod& v);
void to_json(Json& j, const CutPayment& v);
void to_json(Json& j, const CashCut& v);
void to_json(Json& j, const EntryResult& v);
void to_json(Json& j, const ExitResult& v);
void to_json(Json& j, const PaymentResult& v);
void to_json(Json& j, const LaneSummary& v);
void to_json(Json& j, const Dashboard& v);
void to_json(Json& j, const Administration& v);

}  // namespace parking
