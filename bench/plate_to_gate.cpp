// Plate-to-gate latency: from the moment a camera writes a plate part on its
// alert stream to the moment the entry lane's barrier request reaches the
// barrier controller, through the camera connector, the Service, a file
// database and the HTTP barrier driver, all on loopback.
//
// The floor is measured in the same run, alternating with the full path: the
// same database commits that precede the opening (the stay and its entry
// event) made on the Store directly, then one barrier request sent directly.
//
//   plate_to_gate [plates [database]]
// plates defaults to 1000; database to a new file in a temporary folder
// (":memory:" leaves the disk's flushes out of both figures).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parking/camera.h"
#include "parking/hardware.h"
#include "parking/http_client.h"
#include "parking/random.h"
#include "parking/service.h"
#include "parking/store.h"

namespace {

using namespace parking;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kBarrierBody = "<RemoteControlDoor><cmd>open</cmd></RemoteControlDoor>";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plate_to_gate: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}

void must(const Status& status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error().message());
}

struct Listener {
  int fd;
  int port;
};

Listener listenOnLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot listen on loopback");
  }
  return {fd, ntohs(addr.sin_port)};
}

// Reads one request's head and its Content-Length body; false when the peer left.
bool readRequest(int fd) {
  std::string request;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  if (auto at = request.find("Content-Length:"); at != std::string::npos && at < headEnd) {
    length = std::strtoul(request.c_str() + at + 15, nullptr, 10);
  }
  while (request.size() < headEnd + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    request.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void sendAll(int fd, const std::string& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    die("write failed");
  }
}

// The barrier controller: notes when each request arrives and whether the
// plate's stay was already stored at that moment.
class Controller {
 public:
  explicit Controller(Store& store) : store_(store), listener_(listenOnLoopback()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Controller() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/open"; }

  // Announces the plate of the next request.
  void expect(const std::string& plate) {
    std::lock_guard lock(mu_);
    expected_ = plate;
    arrival_.reset();
  }

  // When the request for the expected plate arrived, and whether its stay was stored.
  std::pair<Steady::time_point, bool> wait() {
    std::unique_lock lock(mu_);
    if (!hit_.wait_for(lock, 10s, [&] { return arrival_.has_value(); })) {
      die("no barrier request for " + expected_);
    }
    return {*arrival_, committed_};
  }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(listener_.fd, nullptr, nullptr);
      if (client < 0) return;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (readRequest(client)) {
        note(Steady::now());
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      ::close(client);
    }
  }

  void note(Steady::time_point arrived) {
    std::string plate;
    {
      std::lock_guard lock(mu_);
      plate = expected_;
    }
    bool committed = store_.FindOpenByPlate(Context::Background(), plate).has_value();
    {
      std::lock_guard lock(mu_);
      arrival_ = arrived;
      committed_ = committed;
    }
    hit_.notify_all();
  }

  Store& store_;
  Listener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable hit_;
  std::string expected_;
  std::optional<Steady::time_point> arrival_;
  bool committed_ = false;
};

// A camera without authentication that streams one multipart answer to the
// first client and writes a part whenever asked.
class Camera {
 public:
  Camera() : listener_(listenOnLoopback()) {}
  ~Camera() {
    if (client_ >= 0) ::close(client_);
    ::close(listener_.fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

  // Waits for the connector's request and answers with the stream's head.
  void accept() {
    client_ = ::accept(listener_.fd, nullptr, nullptr);
    if (client_ < 0 || !readRequest(client_)) die("camera: no request");
    int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=boundary\r\n\r\n"
         "--boundary\r\n");
  }

  void send(const std::string& bytes) { sendAll(client_, bytes); }

  static std::string plateEvent(const std::string& plate) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<EventNotificationAlert version=\"2.0\">"
        "<ipAddress>127.0.0.1</ipAddress><channelID>1</channelID>"
        "<dateTime>2026-01-07T09:05:03-06:00</dateTime><eventType>ANPR</eventType>"
        "<eventState>active</eventState><ANPR><country>MX</country>"
        "<licensePlate>" + plate + "</licensePlate><confidenceLevel>97</confidenceLevel>"
        "<direction>forward</direction></ANPR></EventNotificationAlert>";
    return "Content-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n--boundary\r\n";
  }

 private:
  Listener listener_;
  int client_ = -1;
};

// The barrier request exactly as the lane's settings describe it, sent directly.
void openDirectly(const std::string& url) {
  auto curl = must(newCurlHandle(), "curl");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/xml; charset=utf-8");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, kBarrierBody.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t count, void*) { return size * count; });
  auto sent = performTransfer(curl.get(), Context::Background(), 8000ms);
  curl_slist_free_all(headers);
  must(sent, "direct barrier request");
}

// The stay and the entry event, stored as the entry stores them; `entryAt`
// differs for every stay, so that the ticket numbers never clash.
void commitDirectly(Store& store, const std::string& plate, Time entryAt) {
  const Context ctx = Context::Background();
  Session stay;
  stay.ID = must(randomHex(12), "id");
  stay.QRToken = must(randomHex(20), "token");
  stay.EntryAt = entryAt;
  stay.TicketNumber = ticketNumber(stay.EntryAt, stay.ID);
  stay.Plate = plate;
  stay.Status = "active";
  stay.EntryLane = "entry-main";
  must(store.CreateSession(ctx, stay, plate), "stay");
  must(store.AddEvent(ctx, Event{.SessionID = stay.ID,
                                 .Kind = "entry_detected",
                                 .Lane = stay.EntryLane,
                                 .Plate = plate,
                                 .Message = "Entrada registrada por lectura de placa",
                                 .CreatedAt = stay.EntryAt}),
       "event");
}

// Waits until the entry of `plate` has written its last event, so that its
// work does not overlap the next measurement.
void awaitGateOpened(Store& store, const std::string& plate) {
  const auto until = Steady::now() + 10s;
  for (;;) {
    auto latest = must(store.ListEvents(Context::Background(), 1), "events");
    if (!latest.empty() && latest[0].Kind == "gate_opened" && latest[0].Plate == plate) return;
    if (Steady::now() > until) die("entry of " + plate + " did not finish");
    std::this_thread::sleep_for(200us);
  }
}

struct Figures {
  double median;
  double p99;
  double max;
};

Figures figures(std::vector<double> ms) {
  std::ranges::sort(ms);
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.5), at(0.99), ms.back()};
}

double millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int plates = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int warmUp = 20;
  if (plates <= 0) die("plates must be a positive number");

  auto dir = std::filesystem::temp_directory_path() / ("plate_to_gate-" + must(randomHex(6), "dir"));
  std::filesystem::create_directories(dir);
  std::FILE* logFile = std::fopen((dir / "parking.log").c_str(), "a");
  if (logFile == nullptr) die("log file");
  {
    Logger logger({logFile});
    Config cfg;
    cfg.FacilityName = "Estacionamiento de prueba";
    cfg.Currency = "MXN";
    cfg.RateCents = 2000;
    cfg.FreeMinutes = 10;
    cfg.ExitGrace = 15min;
    cfg.AdminUser = "admin";
    cfg.AdminPassword = must(randomHex(12), "password");
    cfg.BarrierMode = "simulate";
    cfg.BarrierMethod = "PUT";
    cfg.DBPath = argc > 2 ? argv[2] : (dir / "parking.db").string();
    auto store = must(Store::Open(cfg.DBPath, &cfg), "store");

    Controller controller(*store);
    Camera camera;
    const Context ctx = Context::Background();
    auto lane = must(store->GetBarrier(ctx, "entry-main"), "lane");
    lane.Mode = "http";
    lane.Endpoint = controller.url();
    lane.Method = "PUT";
    lane.RequestBody = kBarrierBody;
    lane.CameraURL = camera.url();
    lane.PrinterMode = "none";
    lane.Enabled = true;
    must(store->UpdateBarrier(ctx, lane), "lane update");

    auto barrier = NewBarrier(*store, logger);
    auto printer = must(NewPrinter(cfg, logger), "printer");
    // Ticket numbers hold the entry second and four characters of a random id,
    // so a burst of a thousand entries would clash; every reading of this
    // clock is a second later than the one before.
    std::atomic<int64_t> ticks{0};
    Service service(*store, *barrier, *printer, cfg, logger, NewNetworkPrinter,
                    [&] { return systemNow() + std::chrono::seconds(ticks++); });

    const Context stop = Context::Background().WithCancel();
    auto connectors = StartCameraConnectors(stop, service, logger);
    camera.accept();

    std::vector<double> full;
    std::vector<double> floor;
    int committedFirst = 0;
    for (int i = 0; i < warmUp + plates; ++i) {
      char plate[16];
      std::snprintf(plate, sizeof plate, "CAM%06d", i);
      controller.expect(plate);
      const std::string part = Camera::plateEvent(plate);
      auto written = Steady::now();
      camera.send(part);
      auto [arrived, committed] = controller.wait();
      awaitGateOpened(*store, plate);

      std::snprintf(plate, sizeof plate, "DIR%06d", i);
      controller.expect(plate);
      auto started = Steady::now();
      commitDirectly(*store, plate, systemNow() - std::chrono::days(365) + std::chrono::seconds(i));
      openDirectly(controller.url());
      auto [directArrival, directCommitted] = controller.wait();

      if (i < warmUp) continue;
      full.push_back(millis(arrived - written));
      floor.push_back(millis(directArrival - started));
      committedFirst += committed && directCommitted ? 1 : 0;
    }
    stop.Cancel();
    connectors.reset();

    Figures f = figures(full);
    Figures d = figures(floor);
    std::printf("plates: %d (after %d warm-up)\n", plates, warmUp);
    std::printf("plate-to-gate  median %.3f ms  p99 %.3f ms  max %.3f ms\n", f.median, f.p99, f.max);
    std::printf("floor          median %.3f ms  p99 %.3f ms  max %.3f ms\n", d.median, d.p99, d.max);
    std::printf("median ratio   %.2f (target <= 1.5); p99 target < 20 ms\n", f.median / d.median);
    std::printf("stay stored before the barrier request: %d of %d\n", committedFirst, plates);
  }
  std::fclose(logFile);
  std::filesystem::remove_all(dir);
  return 0;
}
