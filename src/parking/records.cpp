/*
 * Turns each parking record into an ordered JSON object. Because Json is ordered_json, keys come
 * out in the order they are assigned. Scalar fields are always written. Optional times and text
 * fields are left out when they are absent or empty, while the two lists of a cash cut are always
 * written and become null when absent. Composite records (entry, exit and payment results, the
 * dashboard, the administration view) nest their sub-records by plain assignment, and nlohmann
 * finds the matching to_json overload in this namespace. BarrierConfig writes only the PasswordSet
 * and CameraPasswordSet flags, never the passwords themselves.
 */
#include "parking/records.h"

#include <nlohmann/json.hpp>

namespace parking {

namespace {

// An empty string counts as unset and its key is omitted, so JSON readers cannot tell empty from
// absent; a Session with ExitLane "" has no "exit_lane" key.
void putOptionalText(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// A present time is formatted with formatTime, the same as the required timestamps; an absent one
// leaves no key.
void putOptionalTime(Json& j, const char* key, const std::optional<Time>& value) {
  if (value) j[key] = formatTime(*value);
}

// Unlike the other two helpers, this always writes the key: an absent list gives null, and an
// empty vector gives [].
template <class T>
void putOptionalList(Json& j, const char* key, const std::optional<std::vector<T>>& list) {
  if (list) {
    j[key] = *list;
  } else {
    j[key] = nullptr;
  }
}

}  // namespace

void to_json(Json& j, const Session& v) {
  // Assigning a fresh object discards whatever j held before, so the first assignment below is the
  // first key of the output.
  j = Json::object();
  j["id"] = v.ID;
  j["ticket_number"] = v.TicketNumber;
  j["qr_token"] = v.QRToken;
  j["plate"] = v.Plate;
  j["entry_at"] = formatTime(v.EntryAt);
  putOptionalTime(j, "paid_at", v.PaidAt);
  putOptionalTime(j, "paid_until", v.PaidUntil);
  putOptionalTime(j, "exit_at", v.ExitAt);
  j["status"] = v.Status;
  j["amount_paid_cents"] = v.AmountPaid;
  // Written even when zero; a session keeps 0 here unless the operation that shows it computed a
  // due amount.
  j["current_due_cents"] = v.CurrentDue;
  putOptionalText(j, "payment_method", v.PaymentMethod);
  j["entry_lane"] = v.EntryLane;
  putOptionalText(j, "exit_lane", v.ExitLane);
}

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["id"] = v.ID;
  putOptionalText(j, "session_id", v.SessionID);
  j["kind"] = v.Kind;
  putOptionalText(j, "lane", v.Lane);
  putOptionalText(j, "plate", v.Plate);
  j["message"] = v.Message;
  j["created_at"] = formatTime(v.CreatedAt);
}

void to_json(Json& j, const Stats& v) {
  // A brace list of key/value pairs builds an object whose keys follow the listed order.
  j = Json{{"occupied", v.Occupied},
           {"entries_today", v.EntriesToday},
           {"exits_today", v.ExitsToday},
           {"revenue_today_cents", v.RevenueToday},
           {"denied_today", v.DeniedToday}};
}

void to_json(Json& j, const Settings& v) {
  j = Json{{"facility_name", v.FacilityName},
           {"currency", v.Currency},
           {"rate_cents", v.RateCents},
           {"free_minutes", v.FreeMinutes},
           {"exit_grace_minutes", v.ExitGraceMinutes}};
}

void to_json(Json& j, const User& v) {
  j = Json{{"id", v.ID},
           {"username", v.Username},
           {"display_name", v.DisplayName},
           {"role", v.Role},
           {"active", v.Active},
           {"created_at", formatTime(v.CreatedAt)}};
}

void to_json(Json& j, const BarrierConfig& v) {
  // Password and CameraPassword have no key here; clients see only the two *_set flags.
  j = Json{{"id", v.ID},
           {"name", v.Name},
           {"direction", v.Direction},
           {"mode", v.Mode},
           {"endpoint", v.Endpoint},
           {"method", v.Method},
           {"request_body", v.RequestBody},
           {"username", v.Username},
           {"password_set", v.PasswordSet},
           {"camera_url", v.CameraURL},
           {"camera_username", v.CameraUsername},
           {"camera_password_set", v.CameraPasswordSet},
           {"printer_mode", v.PrinterMode},
           {"printer_addr", v.PrinterAddr},
           {"enabled", v.Enabled}};
}

void to_json(Json& j, const CutMethod& v) {
  j = Json{{"method", v.Method}, {"count", v.Count}, {"total_cents", v.TotalCents}};
}

void to_json(Json& j, const CutPayment& v) {
  j = Json{{"id", v.ID},
           {"ticket_number", v.TicketNumber},
           {"plate", v.Plate},
           {"amount_cents", v.AmountCents},
           {"method", v.Method},
           {"reference", v.Reference},
           {"cashier", v.Cashier},
           {"paid_at", formatTime(v.PaidAt)}};
}

// FromPaymentID and ThroughPaymentID are not serialised; only the counts, totals and times are.
void to_json(Json& j, const CashCut& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["opened_at"] = formatTime(v.OpenedAt);
  putOptionalTime(j, "closed_at", v.ClosedAt);
  putOptionalText(j, "closed_by", v.ClosedBy);
  j["payment_count"] = v.PaymentCount;
  j["total_cents"] = v.TotalCents;
  // Both list keys are always present, null when the cut was loaded without its lines.
  putOptionalList(j, "methods", v.Methods);
  putOptionalList(j, "payments", v.Payments);
}

void to_json(Json& j, const EntryResult& v) {
  j = Json::object();
  j["session"] = v.Session;
  putOptionalText(j, "warning", v.Warning);
}

void to_json(Json& j, const ExitResult& v) {
  j = Json::object();
  j["authorized"] = v.Authorized;
  j["reason"] = v.Reason;
  // Unlike the cut lists, an absent session omits the key instead of writing null.
  if (v.Session) j["session"] = *v.Session;
}

void to_json(Json& j, const PaymentResult& v) {
  j = Json{{"session", v.Session}, {"charged_cents", v.Charged}};
}

void to_json(Json& j, const LaneSummary& v) {
  j = Json{{"id", v.ID}, {"name", v.Name}, {"direction", v.Direction}};
}

void to_json(Json& j, const Dashboard& v) {
  j = Json::object();
  j["facility_name"] = v.FacilityName;
  j["currency"] = v.Currency;
  j["rate_cents"] = v.RateCents;
  j["free_minutes"] = v.FreeMinutes;
  // With no user, "current_user" is missing rather than null.
  if (v.CurrentUser) j["current_user"] = *v.CurrentUser;
  // Each vector becomes a JSON array, and every element goes through its own overload above.
  j["lanes"] = v.Lanes;
  j["stats"] = v.Stats;
  j["sessions"] = v.Sessions;
  j["events"] = v.Events;
}

void to_json(Json& j, const Administration& v) {
  j = Json{{"settings", v.Settings}, {"barriers", v.Barriers}, {"users", v.Users}};
}

}  // namespace parking
