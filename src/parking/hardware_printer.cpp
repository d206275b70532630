// Entry-ticket printers: ESC/POS over a raw TCP connection, and ticket files
// for lanes whose printing is simulated.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "parking/address.h"
#include "parking/files.h"
#include "parking/hardware.h"
#include "parking/text.h"

namespace parking {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connecting, name resolution included, gets 5 seconds in all; writing then gets its own 8 seconds
// from the moment the connection is up.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(8);
// The longest a connection attempt waits before looking at the Context again.
constexpr milliseconds kContextCheck{50};
// Each of several addresses of one printer gets its share of the connect
// time, but never less than this.
constexpr auto kMinimumAttempt = std::chrono::seconds(2);

// Owns one descriptor and closes it on destruction; -1 means none. A move leaves the source at -1
// so the descriptor is closed once, and with assignment deleted a UniqueFd never changes what it
// holds.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends raw command bytes; each value becomes one char of the output.
void appendBytes(std::string& out, std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) out.push_back(static_cast<char>(b));
}

// The entry time as printed: local day/month/year hours:minutes:seconds.
std::string ticketTime(Time t) {
  // Floored to whole seconds, then split into local calendar fields by localtime_r, which fills
  // this caller-owned tm rather than shared storage.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_mon counts from 0 and tm_year from 1900, hence the corrections: a tm_mon of 0 prints as 01.
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", local.tm_mday, local.tm_mon + 1,
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

// The same text feeds the printed QR code and the QR line of a ticket file.
std::string qrPayload(const Session& session) { return std::string(kQRPrefix) + session.QRToken; }

// The facility name with the Spanish accented vowels and eñe made plain, for
// printers left on their default code page.
std::string ascii(std::string_view text) {
  // Each key is the two-byte UTF-8 form of a letter; any other byte, other non-ASCII ones
  // included, is copied unchanged.
  static constexpr std::pair<std::string_view, char> plain[] = {
      {"á", 'a'}, {"é", 'e'}, {"í", 'i'}, {"ó", 'o'}, {"ú", 'u'}, {"ñ", 'n'},
      {"Á", 'A'}, {"É", 'E'}, {"Í", 'I'}, {"Ó", 'O'}, {"Ú", 'U'}, {"Ñ", 'N'},
  };
  std::string out;
  // At each position the table is tried in order; a match writes its plain letter and skips the
  // whole sequence, so "Peñón" becomes "Penon".
  for (std::size_t pos = 0; pos < text.size();) {
    auto match = std::ranges::find_if(
        plain, [&](const auto& p) { return text.substr(pos).starts_with(p.first); });
    if (match != std::end(plain)) {
      out.push_back(match->second);
      pos += match->first.size();
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

// The QR commands: model 2, module size 7, error correction M, the payload
// stored, then printed.
void writeESCPOSQR(std::string& out, std::string_view payload) {
  // The length field is the payload size plus three, written low byte then high byte: a 300-byte
  // payload gives 303, written as 47 and 1.
  std::size_t length = payload.size() + 3;
  appendBytes(out, {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});
  appendBytes(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x07});
  appendBytes(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31});
  appendBytes(out, {0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(length % 256),
                    static_cast<std::uint8_t>(length / 256), 0x31, 0x50, 0x30});
  out.append(payload);
  appendBytes(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
}

// Command bytes and text are interleaved in print order. Only the facility name is folded to
// ASCII; plate and ticket number go out as stored.
std::string escposTicket(const Session& session, const Config& cfg) {
  std::string out;
  appendBytes(out, {0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1B, 0x45, 0x01});
  out += ascii(cfg.FacilityName) + "\n";
  out += "BOLETO DE ESTACIONAMIENTO\n";
  appendBytes(out, {0x1B, 0x45, 0x00});
  out += "\nPLACA\n";
  appendBytes(out, {0x1D, 0x21, 0x11});
  out += session.Plate + "\n";
  appendBytes(out, {0x1D, 0x21, 0x00});
  out += "\nBoleto: " + session.TicketNumber + "\n";
  out += "Entrada: " + ticketTime(session.EntryAt) + "\n\n";
  writeESCPOSQR(out, qrPayload(session));
  out += "\nConserve este boleto\n\n\n";
  appendBytes(out, {0x1D, 0x56, 0x01});
  return out;
}

// The same fields as plain text, with the facility name kept as written and the QR payload shown
// as text.
std::string fileTicket(const Session& session, const Config& cfg) {
  return cfg.FacilityName + "\n" + "BOLETO DE ESTACIONAMIENTO\n" + "\n" +
         "PLACA: " + session.Plate + "\n" + "BOLETO: " + session.TicketNumber + "\n" +
         "ENTRADA: " + ticketTime(session.EntryAt) + "\n" + "\n" + "QR: " + qrPayload(session) +
         "\n";
}

// Every printer failure message starts with the address as the lane gave it.
Error printerError(std::string_view address, std::string_view detail) {
  return Error(fmt::format("impresora {}: {}", address, detail));
}

// What the resolver thread hands back: getaddrinfo's code and copies of the addresses, taken
// before the list is freed on that thread.
struct Resolved {
  int code = 0;
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
};

// Name resolution cannot be interrupted, so it runs on a thread of its own
// that is left behind when the deadline or the Context ends the wait.
Result<std::vector<std::pair<sockaddr_storage, socklen_t>>> resolve(const Context& ctx,
                                                                    const std::string& address,
                                                                    const std::string& host,
                                                                    const std::string& port,
                                                                    Clock::time_point deadline) {
  auto promise = std::make_shared<std::promise<Resolved>>();
  auto future = promise->get_future();
  // host and port are copied in and the promise is shared, so both stay valid after resolve has
  // returned and the caller's strings are gone.
  std::thread([promise, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Resolved resolved;
    resolved.code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    for (addrinfo* ai = list; resolved.code == 0 && ai != nullptr; ai = ai->ai_next) {
      sockaddr_storage storage{};
      std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
      resolved.addresses.emplace_back(storage, ai->ai_addrlen);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    promise->set_value(std::move(resolved));
  }).detach();
  // Waits in 50 ms slices, checking the Context and the deadline between them; a resolution that
  // never ends keeps only its own thread.
  while (future.wait_for(kContextCheck) != std::future_status::ready) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (Clock::now() >= deadline) return Fail(printerError(address, "tiempo de conexion agotado"));
  }
  Resolved resolved = future.get();
  if (resolved.code != 0) return Fail(printerError(address, ::gai_strerror(resolved.code)));
  return std::move(resolved.addresses);
}

// One non-blocking connection attempt, given up at `until` or when the
// Context ends.
Result<UniqueFd> connectOnce(const Context& ctx, const std::string& address,
                             const sockaddr_storage& target, socklen_t size,
                             Clock::time_point until) {
  // Non-blocking so connect returns at once and poll does the waiting; close-on-exec so a spawned
  // process does not inherit the socket.
  UniqueFd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(printerError(address, std::strerror(errno)));
  // A connection may complete immediately; only EINPROGRESS means it is still under way.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), size) == 0) return fd;
  if (errno != EINPROGRESS) return Fail(printerError(address, std::strerror(errno)));
  pollfd watch{fd.get(), POLLOUT, 0};
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Rounded up so a remainder under a millisecond still waits; each poll lasts at most 50 ms so
    // the Context is checked again.
    auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (left <= milliseconds::zero()) {
      return Fail(printerError(address, "tiempo de conexion agotado"));
    }
    int ready = ::poll(&watch, 1, static_cast<int>(std::min(left, kContextCheck).count()));
    if (ready < 0 && errno != EINTR) return Fail(printerError(address, std::strerror(errno)));
    if (ready > 0) break;
  }
  // Writability alone does not mean success: a refused attempt is also reported ready, and
  // SO_ERROR holds the real outcome.
  int failure = 0;
  socklen_t length = sizeof failure;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length);
  if (failure != 0) return Fail(printerError(address, std::strerror(failure)));
  return fd;
}

// Connects to host:port within kConnectTimeout, trying each address the host
// resolves to in turn.
Result<UniqueFd> dialPrinter(const Context& ctx, const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts) return Fail(printerError(address, "se esperaba host:puerto"));
  auto deadline = Clock::now() + kConnectTimeout;
  auto targets = resolve(ctx, address, parts->first, parts->second, deadline);
  if (!targets) return Fail(targets.error());
  // Reported only when the name resolved to no address; otherwise the last attempt's error
  // replaces it.
  Error last = printerError(address, "el nombre no tiene direcciones");
  for (std::size_t i = 0; i < targets->size(); ++i) {
    // The time left is split among the addresses still to try, at least 2 seconds each and never
    // past the deadline. With 5 seconds and three addresses: 1.67 becomes 2; if that fails, 1.5
    // becomes 2; the third gets the last second.
    auto share = (deadline - Clock::now()) / static_cast<int>(targets->size() - i);
    auto until =
        std::min(deadline, Clock::now() + std::max<Clock::duration>(share, kMinimumAttempt));
    const auto& [target, size] = (*targets)[i];
    auto connected = connectOnce(ctx, address, target, size, until);
    if (connected) return connected;
    // Once the Context has ended no further address is tried.
    if (ctx.Done()) return connected;
    last = connected.error();
  }
  return Fail(last);
}

// Sends every byte before `deadline`.
Status writeAll(int fd, const std::string& address, std::string_view bytes,
                Clock::time_point deadline) {
  // send on the non-blocking socket may take part of the bytes or none; the rest is kept and poll
  // waits for room until the deadline.
  pollfd watch{fd, POLLOUT, 0};
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error from send instead of a SIGPIPE that
    // would end the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    // A full send buffer or an interruption waits and retries; any other error fails.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(printerError(address, std::strerror(errno)));
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) {
      return Fail(printerError(address, "tiempo de escritura agotado"));
    }
    ::poll(&watch, 1, static_cast<int>(left.count()));
  }
  return {};
}

// Opens a new connection per ticket, sends it and closes when Print returns; nothing is read back
// from the printer.
class escposPrinter final : public Printer {
 public:
  explicit escposPrinter(std::string address) : address_(std::move(address)) {}

  Status Print(const Context& ctx, const Session& session, const Config& cfg) override {
    auto conn = dialPrinter(ctx, address_);
    if (!conn) return Fail(conn.error());
    auto deadline = Clock::now() + kWriteTimeout;
    return writeAll(conn->get(), address_, escposTicket(session, cfg), deadline);
  }

 private:
  std::string address_;
};

// Writes `content` as `path`, owner read/write only, through a temporary file
// renamed over it, so a reader never finds half a ticket. The file is not
// flushed to disk: it stands for a printed ticket, the stay itself is already
// committed in the database, and a flush per entry competed with the
// database's own commits for the disk.
Status replaceFile(const std::filesystem::path& path, std::string_view content) {
  // The temporary file sits in the same folder, named after the ticket with a leading dot, so the
  // rename stays within one file system.
  std::string temporary =
      (path.parent_path() / fmt::format(".{}.XXXXXX", path.filename().string())).string();
  // Reads errno, so it must run before anything else can change it, as the discard after it does.
  auto failed = [&](const std::string& target) {
    return Fail(
        fmt::format("no se pudo guardar el boleto {}: {}", quote(target), std::strerror(errno)));
  };
  // mkostemp fills in the six X's and creates the file new with owner-only read/write permissions.
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return failed(path.string());
  auto discard = [&] { ::unlink(temporary.c_str()); };
  // Short writes resume where they stopped and EINTR retries; any other error removes the
  // temporary file.
  for (std::string_view left = content; !left.empty();) {
    ssize_t written = ::write(fd.get(), left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      auto err = failed(path.string());
      discard();
      return err;
    }
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  // rename replaces a ticket of the same number in one step, so a reader sees the old file or the
  // whole new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto err = failed(path.string());
    discard();
    return err;
  }
  return {};
}

class filePrinter final : public Printer {
 public:
  filePrinter(std::filesystem::path dir, Logger& logger) : dir_(std::move(dir)), logger_(logger) {}

  // The search set is built with length 2 so it holds both '/' and the NUL byte; a plain literal
  // would end at the NUL. The Context goes unused.
  Status Print(const Context&, const Session& session, const Config& cfg) override {
    // The ticket number names the file; it must stay a plain name inside dir_.
    if (session.TicketNumber.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return Fail(fmt::format("numero de boleto no valido como nombre de archivo: {}",
                              quote(session.TicketNumber)));
    }
    // The .txt suffix keeps even a number like ".." a plain file name inside dir_.
    auto path = dir_ / (session.TicketNumber + ".txt");
    if (auto saved = replaceFile(path, fileTicket(session, cfg)); !saved) return saved;
    logger_.Info("boleto simulado guardado", {{"path", path.string()}});
    return {};
  }

 private:
  std::filesystem::path dir_;
  Logger& logger_;
};

}  // namespace

// DBPath "data/parking.db" gives "data/tickets"; a bare "parking.db" gives "tickets" in the
// working directory. Creating it here makes a failure stop construction, not the first print.
Result<std::unique_ptr<Printer>> NewPrinter(const Config& cfg, Logger& logger) {
  auto dir = std::filesystem::path(cfg.DBPath).parent_path() / "tickets";
  if (auto made = makeDirectories(dir); !made) return Fail(made.error());
  return std::make_unique<filePrinter>(dir, logger);
}

// The address is not checked here; a malformed one fails on the first Print.
std::unique_ptr<Printer> NewNetworkPrinter(const std::string& addr) {
  return std::make_unique<escposPrinter>(addr);
}

}  // namespace parking
