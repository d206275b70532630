/*
 * Connects to each enabled lane's camera alert stream and turns the plates it reports into entries
 * or exits. CameraConnectors runs a supervisor thread that every 3 s reads the lanes and keeps,
 * starts or cancels one worker thread per lane. Each worker loops in runCamera, building a fresh
 * CameraStream for each connection and retrying 3 s after it ends. A CameraStream feeds curl's
 * body bytes into a MultipartReader, whose EventParts sink passes each XML part to handleEvent on
 * that same thread. Cancelling the connectors' context ends every worker, and the destructor joins
 * them.
 */
#include "parking/camera.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>
#include <utility>

#include "parking/http_client.h"
#include "parking/multipart.h"
#include "parking/plate_xml.h"
#include "parking/text.h"

namespace parking {
namespace {

using namespace std::chrono_literals;

constexpr auto kSyncInterval = 3s;
constexpr auto kReconnectDelay = 3s;
constexpr auto kRepeatWindow = 3s;
constexpr std::size_t kMaxEventBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxErrorBodyBytes = 2048;

bool sameCamera(const CameraConfig& a, const CameraConfig& b) {
  return a.URL == b.URL && a.Username == b.Username && a.Password == b.Password &&
         a.Lane == b.Lane && a.Direction == b.Direction;
}

// Collects the parts that may carry an event (XML, or no type at all), at most
// kMaxEventBytes of each, and hands each over once, when it ends or fills up.
class EventParts final : public MultipartSink {
 public:
  explicit EventParts(std::function<void(std::string_view)> onEvent)
      : onEvent_(std::move(onEvent)) {}

  void partBegin(const MimeHeaders& headers) override {
    std::string type = toLower(headers.get("Content-Type"));
    // "application/xml; charset=UTF-8" is collected, but "image/jpeg" is not, so picture parts are
    // skipped.
    collecting_ = type.empty() || type.find("xml") != std::string::npos;
  }

  void partData(std::string_view bytes) override {
    if (!collecting_) return;
    // The append never passes kMaxEventBytes. With 10 bytes of room, a 100-byte piece adds 10 and
    // the document is handed over; the rest of that part is ignored because collecting_ is then
    // false.
    document_.append(bytes.substr(0, kMaxEventBytes - document_.size()));
    if (document_.size() == kMaxEventBytes) handOver();
  }

  void partEnd() override {
    if (collecting_) handOver();
  }

 private:
  void handOver() {
    collecting_ = false;
    std::string document = std::move(document_);
    // A moved-from string is only valid, not known to be empty, so it is cleared for the next
    // part. onEvent_ sees the local copy only during the call.
    document_.clear();
    onEvent_(document);
  }

  std::function<void(std::string_view)> onEvent_;
  bool collecting_ = false;
  std::string document_;
};

// One connection to a camera's alert stream. The response is checked when its
// first body bytes arrive, then parsed as they come in; each plate is handled
// on the calling thread before more of the stream is read.
class CameraStream {
 public:
  // events_ captures this, so the stream must stay where it was built; runCamera keeps it as a
  // temporary for one connection.
  CameraStream(const Context& ctx, const CameraConfig& camera, Service& service, Logger& logger)
      : ctx_(ctx),
        camera_(camera),
        service_(service),
        logger_(logger),
        events_([this](std::string_view document) { handleEvent(document); }) {}

  // Reads the stream at `url` until it ends, and says why it ended.
  Error consume(const std::string& url);

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  void header(std::string_view line);
  bool body(std::string_view bytes);
  // Decides, once the answer's headers are known, whether it is a stream.
  void checkAnswer();
  Error errorStatus() const;
  void handleEvent(std::string_view document);
  void process(const std::string& plate);

  const Context& ctx_;
  const CameraConfig& camera_;
  Service& service_;
  Logger& logger_;
  CURL* curl_ = nullptr;

  std::string statusLine_;
  std::optional<std::string> contentType_;
  // Set once checkAnswer has run, either on the first body bytes or, for an answer without a body,
  // after the transfer.
  bool checked_ = false;
  long status_ = 0;
  std::string errorBody_;
  std::optional<Error> failure_;
  EventParts events_;
  std::optional<MultipartReader> reader_;
  // Lives per connection, so after a reconnect the same plate is accepted again at once.
  PlateRepeatFilter repeats_;
};

Error CameraStream::consume(const std::string& url) {
  auto curl = newCurlHandle();
  if (!curl) return curl.error();
  curl_ = curl->get();
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
  curl_easy_setopt(curl_, CURLOPT_USERNAME, camera_.Username.c_str());
  curl_easy_setopt(curl_, CURLOPT_PASSWORD, camera_.Password.c_str());
  // A camera that vanishes without closing the connection is noticed.
  curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl_, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl_, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);

  auto sent = performTransfer(curl_, ctx_, 0ms);
  if (!sent) return sent.error();
  if (!checked_) checkAnswer();
  // A parse failure or a non-multipart answer comes first, then a non-200 status. A 200 stream
  // that ends is still reported as an error, so runCamera reconnects.
  if (failure_) return *failure_;
  if (status_ != 200) return errorStatus();
  return Error("la camara cerro el stream");
}

size_t CameraStream::onHeader(char* data, size_t size, size_t count, void* self) {
  static_cast<CameraStream*>(self)->header(std::string_view(data, size * count));
  return size * count;
}

size_t CameraStream::onBody(char* data, size_t size, size_t count, void* self) {
  // Returning less than was given stops the transfer.
  return static_cast<CameraStream*>(self)->body(std::string_view(data, size * count))
             ? size * count
             : 0;
}

void CameraStream::header(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a challenge or a redirect) replaces the previous one.
    statusLine_ = line;
    contentType_.reset();
    return;
  }
  // The blank line that ends the headers, once stripped of CR and LF, has no colon and is ignored.
  std::size_t colon = line.find(':');
  // Only the first Content-Type of each answer is kept.
  if (colon == std::string_view::npos || contentType_ ||
      toLower(line.substr(0, colon)) != "content-type") {
    return;
  }
  contentType_ = trimSpace(line.substr(colon + 1));
}

void CameraStream::checkAnswer() {
  checked_ = true;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status_);
  if (status_ != 200) return;
  std::string raw = contentType_.value_or("");
  auto media = parseMediaType(raw);
  const std::string* boundary = nullptr;
  if (media && media->type.starts_with("multipart/")) {
    auto found = media->params.find("boundary");
    if (found != media->params.end() && !found->second.empty()) boundary = &found->second;
  }
  // A 200 answer whose type is not multipart, or has no boundary or an empty one, becomes
  // failure_; "text/html" is one example.
  if (boundary == nullptr) {
    failure_ = Error(fmt::format("stream ISAPI no es multipart: {}", quote(raw)));
    return;
  }
  // reader_ exists only from here on, so body() dereferences it only for a 200 multipart answer
  // without failure_.
  reader_.emplace(*boundary, events_);
}

bool CameraStream::body(std::string_view bytes) {
  if (!checked_) checkAnswer();
  if (failure_) return false;
  if (status_ != 200) {
    errorBody_.append(bytes.substr(0, kMaxErrorBodyBytes - errorBody_.size()));
    // Returning false once the buffer is full stops the transfer: a 5000-byte error page is cut
    // after 2048 bytes.
    return errorBody_.size() < kMaxErrorBodyBytes;
  }
  if (auto fed = reader_->feed(bytes); !fed) {
    failure_ = fed.error();
    return false;
  }
  // The transfer also stops once the multipart end is read or the context is done.
  return !reader_->finished() && !ctx_.Done();
}

Error CameraStream::errorStatus() const {
  return Error(
      fmt::format("camara respondio {}: {}", statusLineText(statusLine_), trimSpace(errorBody_)));
}

void CameraStream::handleEvent(std::string_view document) {
  std::string plate = plateFromXML(document);
  if (plate.empty() || plate == "UNKNOWN") return;
  if (!repeats_.accept(plate, PlateRepeatFilter::Clock::now())) return;
  logger_.Info("placa recibida de camara", {{"lane", camera_.Lane}, {"plate", plate}});
  process(plate);
}

void CameraStream::process(const std::string& plate) {
  if (camera_.Direction == "entry") {
    auto entry = service_.RegisterEntry(ctx_, plate, camera_.Lane);
    // A duplicate entry is expected and not logged, and neither are errors once shutdown has
    // begun.
    if (!entry && !Is(entry.error(), ErrDuplicateEntry) && !ctx_.Done()) {
      logger_.Error("no se pudo procesar entrada LPR", {{"plate", plate}, {"error", entry.error()}});
    }
    return;
  }
  auto exit = service_.ExitByPlate(ctx_, plate, camera_.Lane);
  if (!exit && !ctx_.Done()) {
    logger_.Error("no se pudo procesar salida LPR", {{"plate", plate}, {"error", exit.error()}});
  }
}

// One connector: reads its camera's stream for as long as `ctx` lasts,
// reconnecting 3 seconds after every interruption.
void runCamera(const Context& ctx, const CameraConfig& camera, Service& service,
               Logger& logger) {
  const std::string url = cameraStreamURL(camera.URL);
  while (!ctx.Done()) {
    Error ended = CameraStream(ctx, camera, service, logger).consume(url);
    if (ctx.Done()) return;
    logger.Warn("conexion LPR interrumpida", {{"lane", camera.Lane}, {"error", ended}});
    ctx.Sleep(kReconnectDelay);
  }
}

}  // namespace

std::string cameraStreamURL(std::string_view cameraURL) {
  std::string url(cameraURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.find("/ISAPI/") == std::string::npos) url += "/ISAPI/Event/notification/alertStream";
  return url;
}

std::string plateFromXML(std::string_view xml) {
  auto text = plateElementText(xml);
  return text ? NormalizePlate(*text) : std::string();
}

bool PlateRepeatFilter::accept(const std::string& plate, Clock::time_point now) {
  // The window counts from the last acceptance. "ABC123" accepted at 0 s is refused at 2 s and
  // taken again at 3 s, because refusals leave acceptedAt_ unchanged. A different plate in between
  // resets the filter.
  if (plate == last_ && now - acceptedAt_ < kRepeatWindow) return false;
  last_ = plate;
  acceptedAt_ = now;
  return true;
}

struct CameraConnectors::Worker {
  CameraConfig camera;
  Context ctx;
  std::atomic<bool> finished{false};
  std::thread thread;
};

CameraConnectors::CameraConnectors(const Context& ctx, Service& service, Logger& logger)
    : ctx_(ctx.WithCancel()), service_(service), logger_(logger) {
  supervisor_ = std::thread([this] { supervise(); });
}

CameraConnectors::~CameraConnectors() {
  ctx_.Cancel();
  // The supervisor is joined before the workers, so workers_ and stopping_ no longer change while
  // they are joined.
  supervisor_.join();
  for (auto& [lane, worker] : workers_) worker->thread.join();
  for (auto& worker : stopping_) worker->thread.join();
}

void CameraConnectors::supervise() {
  synchronise();
  auto next = Context::Clock::now() + kSyncInterval;
  while (ctx_.Sleep(next - Context::Clock::now())) {
    synchronise();
    // Like a ticker, ticks missed while synchronising are dropped.
    auto now = Context::Clock::now();
    // For example, with next at T+3 and a synchronise ending at T+10, next moves to T+6, T+9 and
    // T+12, and the loop then sleeps 2 s.
    do next += kSyncInterval;
    while (next <= now);
  }
  // The workers' contexts descend from ctx_, which has ended: they are all
  // stopping. The destructor waits for them.
}

void CameraConnectors::synchronise() {
  reapStopped();
  auto lanes = service_.store().ListBarriers(ctx_);
  if (!lanes) {
    if (!ctx_.Done()) logger_.Error("no se pudo leer configuracion LPR", {{"error", lanes.error()}});
    return;
  }
  std::map<std::string, CameraConfig> wanted;
  for (const auto& lane : *lanes) {
    // Disabled lanes and lanes with a blank camera URL get no worker.
    if (lane.Enabled && !trimSpace(lane.CameraURL).empty()) {
      wanted[lane.ID] = {lane.CameraURL, lane.CameraUsername, lane.CameraPassword, lane.ID,
                         lane.Direction};
    }
  }
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto want = wanted.find(it->first);
    // When a lane's URL, credentials, lane or direction changed, its worker is cancelled and moved
    // to stopping_, and the loop below starts its successor in the same pass.
    if (want != wanted.end() && sameCamera(want->second, it->second->camera)) {
      ++it;
      continue;
    }
    it->second->ctx.Cancel();
    stopping_.push_back(std::move(it->second));
    it = workers_.erase(it);
  }
  for (const auto& [lane, camera] : wanted) {
    if (!workers_.contains(lane)) start(camera);
  }
}

void CameraConnectors::start(const CameraConfig& camera) {
  auto worker = std::make_unique<Worker>(camera, ctx_.WithCancel());
  logger_.Info("conectando camara LPR", {{"lane", camera.Lane}, {"direction", camera.Direction}});
  Worker& w = *worker;
  // The thread holds a reference to the Worker. Its heap address stays fixed when the unique_ptr
  // moves into workers_ or stopping_.
  w.thread = std::thread([&w, this] {
    runCamera(w.ctx, w.camera, service_, logger_);
    w.finished = true;
  });
  workers_.emplace(camera.Lane, std::move(worker));
}

void CameraConnectors::reapStopped() {
  std::erase_if(stopping_, [](const std::unique_ptr<Worker>& worker) {
    if (!worker->finished) return false;
    // A finished thread's join returns at once; unfinished threads wait for a later pass or for
    // the destructor.
    worker->thread.join();
    return true;
  });
}

std::unique_ptr<CameraConnectors> StartCameraConnectors(const Context& ctx, Service& service,
                                                        Logger& logger) {
  return std::make_unique<CameraConnectors>(ctx, service, logger);
}

}  // namespace parking
