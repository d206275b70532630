#pragma once
// The store: the one SQLite database of the facility (stays, payments, cash
// cuts, events, settings, users and lanes). Every operation takes the
// caller's Context and runs on the single connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parking/config.h"
#include "parking/context.h"
#include "parking/db.h"
#include "parking/errors.h"
#include "parking/records.h"

namespace parking {

class Store {
 public:
  // Opens `path` (or ":memory:"), creates or upgrades the schema, and, when
  // `defaults` is given, seeds settings, the first administrator and the lanes.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const Config* defaults);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stays, payments and events (store.cpp).
  Status CreateSession(const Context& ctx, const Session& session,
                       const std::string& normalizedPlate);
  Result<Session> FindOpenByPlate(const Context& ctx, const std::string& normalizedPlate);
  Result<Session> FindOpenByToken(const Context& ctx, const std::string& token);
  Result<Session> FindByID(const Context& ctx, const std::string& id);
  Status RecordPayment(const Context& ctx, const std::string& id, int64_t amountCents,
                       const std::string& method, const std::string& reference, Time paidAt,
                       Time paidUntil, const std::string& cashierName = "");
  Status CompleteExit(const Context& ctx, const std::string& id, const std::string& lane,
                      Time exitAt);
  Status AddEvent(const Context& ctx, const Event& event);
  Result<std::vector<Session>> ListSessions(const Context& ctx, int64_t limit);
  Result<std::vector<Event>> ListEvents(const Context& ctx, int64_t limit);
  Result<parking::Stats> Stats(const Context& ctx, Time now);

  // Settings, users and lanes (store_admin.cpp).
  Result<Settings> GetSettings(const Context& ctx);
  Status UpdateSettings(const Context& ctx, const Settings& settings);
  Result<User> AuthenticateUser(const Context& ctx, const std::string& username,
                                const std::string& password);
  Result<User> GetUser(const Context& ctx, const std::string& id);
  Result<std::vector<User>> ListUsers(const Context& ctx);
  Result<User> CreateUser(const Context& ctx, const User& user, const std::string& password);
  Result<User> UpdateUser(const Context& ctx, const User& user, const std::string& newPassword);
  Status DeleteUser(const Context& ctx, const std::string& id);
  Status ChangePassword(const Context& ctx, const std::string& id,
                        const std::string& currentPassword, const std::string& newPassword);
  Result<std::vector<BarrierConfig>> ListBarriers(const Context& ctx);
  Result<BarrierConfig> FindBarrier(const Context& ctx, const std::string& reference);
  Result<BarrierConfig> GetBarrier(const Context& ctx, const std::string& id);
  Result<BarrierConfig> CreateBarrier(const Context& ctx, const BarrierConfig& item);
  Result<BarrierConfig> UpdateBarrier(const Context& ctx, const BarrierConfig& item);
  Status DeleteBarrier(const Context& ctx, const std::string& id);

  // Cash cuts (store_cuts.cpp).
  Result<CashCut> PreviewCut(const Context& ctx, Time now);
  Result<CashCut> CloseCut(const Context& ctx, Time now, const User& actor);
  Result<CashCut> GetCut(const Context& ctx, int64_t id);
  Result<std::vector<CashCut>> ListCuts(const Context& ctx);

 private:
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
  Status migrate(const Context& ctx);
  Status bootstrap(const Context& ctx, const Config& cfg);
  Status insertBarrier(Lease& lease, const BarrierConfig& item, const std::string& now);
  // The form a lane is stored in: names and addresses trimmed, method upper-cased.
  static BarrierConfig storedLane(BarrierConfig item);

  std::unique_ptr<Database> db_;
  bool migratedDeviceColumns_ = false;
};

// Validation applied by the administration service before it writes; each
// returns the first failing rule's message.
Status validateSettings(const Settings& settings);
Status validateUser(const User& user, const std::string& password, bool passwordRequired);
Status validateBarrier(const BarrierConfig& item);

}  // namespace parking
