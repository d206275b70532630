#pragma once
// The Service: the one place where the parking rules live. Callers (HTTP
// endpoints, camera connectors) report what happens; the Service drives the
// store and the devices. Operations are safe to call concurrently.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "parking/config.h"
#include "parking/context.h"
#include "parking/errors.h"
#include "parking/log.h"
#include "parking/records.h"
#include "parking/store.h"

namespace parking {

// Opens the barrier of a lane (given by identifier); an error means it did not open.
class Barrier {
 public:
  virtual ~Barrier() = default;
  virtual Status Open(const Context& ctx, const std::string& lane) = 0;
};

// Prints one entry ticket; an error means no ticket came out.
class Printer {
 public:
  virtual ~Printer() = default;
  virtual Status Print(const Context& ctx, const Session& session, const Config& cfg) = 0;
};

// The ticket's QR code carries this prefix before the stay's token; the exit
// accepts the token with or without it.
inline constexpr std::string_view kQRPrefix = "PARKING:";

using Clock = std::function<Time()>;
// Makes the ESC/POS network printer of a lane for one ticket.
using NetworkPrinterFactory = std::function<std::unique_ptr<Printer>(const std::string& addr)>;

// Trims, keeps Unicode letters and decimal digits upper-cased, drops the rest.
std::string NormalizePlate(std::string_view value);
// "YYMMDD-HHMMSS-XXXX": the entry moment in UTC and the id's first four characters.
std::string ticketNumber(Time now, const std::string& id);
// What a stay owes at `now`: started hours once the free period is exceeded,
// less what was already paid, never negative.
int64_t calculateDue(const Session& session, Time now, const Settings& settings);
// 32-bit FNV-1a of the bytes.
uint32_t fnv1a32(std::string_view bytes);

class Service {
 public:
  // `networkPrinter` makes the printer of a lane in printer mode "network"
  // (start-up passes NewNetworkPrinter); `clock` is the source of every moment
  // the operations record.
  Service(Store& store, Barrier& barrier, Printer& printer, Config cfg, Logger& logger,
          NetworkPrinterFactory networkPrinter, Clock clock = systemNow);

  // Pass-throughs to the store.
  Result<parking::User> User(const Context& ctx, const std::string& id);
  Result<parking::User> Authenticate(const Context& ctx, const std::string& username,
                                     const std::string& password);
  Result<parking::Session> Session(const Context& ctx, const std::string& id);

  // Entry, payment and exit (service_entry.cpp, service_payment.cpp, service_exit.cpp).
  Result<EntryResult> RegisterEntry(const Context& ctx, const std::string& plate,
                                    const std::string& lane);
  Result<PaymentResult> Pay(const Context& ctx, const std::string& sessionID,
                            const std::string& method, const std::string& reference,
                            const parking::User* actor);
  Result<ExitResult> ExitByPlate(const Context& ctx, const std::string& plate,
                                 const std::string& lane);
  Result<ExitResult> ExitByQR(const Context& ctx, const std::string& rawToken,
                              const std::string& lane);

  // Dashboard, manual opening and cash cuts (service_dashboard.cpp).
  Result<parking::Dashboard> Dashboard(const Context& ctx);
  Status OpenBarrier(const Context& ctx, const std::string& lane);
  Result<CashCut> PreviewCut(const Context& ctx);
  Result<CashCut> CloseCut(const Context& ctx, const parking::User& actor);
  Result<std::vector<CashCut>> ListCuts(const Context& ctx);
  Result<CashCut> GetCut(const Context& ctx, int64_t id);

  // Administration (service_admin.cpp).
  Result<parking::Administration> Administration(const Context& ctx);
  Status UpdateSettings(const Context& ctx, const Settings& settings, const parking::User& actor);
  Result<parking::User> CreateUser(const Context& ctx, const parking::User& user,
                                   const std::string& password, const parking::User& actor);
  Result<parking::User> UpdateUser(const Context& ctx, const parking::User& user,
                                   const std::string& newPassword, const parking::User& actor);
  Status DeleteUser(const Context& ctx, const std::string& id, const parking::User& actor);
  Status ChangePassword(const Context& ctx, const parking::User& user,
                        const std::string& currentPassword, const std::string& newPassword);
  Result<BarrierConfig> CreateBarrier(const Context& ctx, BarrierConfig item,
                                      const parking::User& actor);
  Result<BarrierConfig> UpdateBarrier(const Context& ctx, BarrierConfig item,
                                      const parking::User& actor);
  Status DeleteBarrier(const Context& ctx, const std::string& id, const parking::User& actor);

  // The store, for the device API's lane look-up and the camera supervisor.
  Store& store() { return store_; }

 private:
  Result<BarrierConfig> resolveLane(const Context& ctx, const std::string& reference,
                                    const std::string& direction);
  Result<ExitResult> exit(const Context& ctx, const std::string& plate, const std::string& token,
                          const std::string& lane);
  Status validateCameraAssignment(const Context& ctx, const BarrierConfig& item);
  std::mutex& plateLock(std::string_view plate);
  void addEvent(const Context& ctx, Event event);
  Settings currentSettings(const Context& ctx);
  Time nowUTC() const { return now_(); }

  Store& store_;
  Barrier& barrier_;
  Printer& printer_;
  Config cfg_;
  Logger& logger_;
  std::array<std::mutex, 256> plateLocks_;
  NetworkPrinterFactory networkPrinter_;
  Clock now_;
};

}  // namespace parking
