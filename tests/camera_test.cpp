// LPR camera connectors against real cameras on loopback: HTTP servers that
// demand Digest authentication and stream a never-ending multipart answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parking/camera.h"
#include "peers/http_peer.h"
#include "service_fixture.h"

namespace parking {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpPeer;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ServiceFixture;

TEST(CameraStreamURL, DerivesTheAlertStreamAddress) {
  struct Case {
    const char* url;
    const char* stream;
  } cases[] = {
      {"http://10.0.0.5", "http://10.0.0.5/ISAPI/Event/notification/alertStream"},
      {"http://10.0.0.5:8000///", "http://10.0.0.5:8000/ISAPI/Event/notification/alertStream"},
      {"https://cam/ISAPI/Event/notification/alertStream?format=xml/",
       "https://cam/ISAPI/Event/notification/alertStream?format=xml"},
      {"http://cam/prefix/ISAPI/x", "http://cam/prefix/ISAPI/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cameraStreamURL(c.url), c.stream) << c.url;
}

TEST(PlateFromXML, NormalisesThePlate) {
  EXPECT_EQ(plateFromXML("<r><LicensePlate>  abc-123 \n</LicensePlate></r>"), "ABC123");
  EXPECT_EQ(plateFromXML("<plate>uNkNoWn</plate>"), "UNKNOWN");
  EXPECT_EQ(plateFromXML("<plate>--</plate><plate>LATER</plate>"), "");
  EXPECT_EQ(plateFromXML("<r><placa>ABC123</placa></r>"), "");
}

TEST(PlateRepeatFilter, DropsOnlyTheLastPlateWithinThreeSeconds) {
  struct Step {
    const char* plate;
    int atMs;
    bool accepted;
  } steps[] = {
      {"AAA111", 0, true},      {"AAA111", 2999, false},  // repeat
      {"AAA111", 3000, true},   // 3 s after the acceptance, not after the dropped repeat
      {"BBB222", 3100, true},   {"AAA111", 3200, true},   // only the previous plate counts
      {"AAA111", 6199, false},  {"AAA111", 6200, true},
  };
  PlateRepeatFilter filter;
  const auto start = PlateRepeatFilter::Clock::now();
  for (const auto& s : steps) {
    EXPECT_EQ(filter.accept(s.plate, start + std::chrono::milliseconds(s.atMs)), s.accepted)
        << s.plate << " at " << s.atMs;
  }
}

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = 8000ms) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// An event part as a camera writes it: headers, body, and the boundary line
// that lets the reader see the part has ended.
std::string part(const std::string& headers, const std::string& body) {
  return headers + "\r\n" + body + "\r\n--frame\r\n";
}

std::string plateEvent(const std::string& plate) {
  return part("Content-Type: application/xml; charset=\"UTF-8\"\r\n",
              "<EventNotificationAlert version=\"2.0\"><eventType>ANPR</eventType><ANPR>"
              "<licensePlate>" + plate + "</licensePlate></ANPR></EventNotificationAlert>");
}

// A camera behind Digest authentication. Each authorised request gets the
// answer set with answerWith, by default the head of a multipart stream whose
// parts the test writes through stream().
class Camera {
 public:
  Camera(const std::string& username, const std::string& password)
      : peer_([this](const HttpRequest&, std::shared_ptr<HttpConnection> conn) { accept(conn); }) {
    peer_.requireDigest(username, password);
  }

  void answerWith(HttpResponse answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  std::string url() const { return peer_.url("/"); }
  HttpPeer& peer() { return peer_; }

  // The index-th stream opened (from 0), once it is there.
  std::shared_ptr<HttpConnection> stream(std::size_t index, std::chrono::milliseconds bound = 8000ms) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, bound, [&] { return streams_.size() > index; });
    return streams_.size() > index ? streams_[index] : nullptr;
  }
  std::size_t streamCount() {
    std::lock_guard lock(mu_);
    return streams_.size();
  }
  // When the index-th authorised request arrived.
  std::chrono::steady_clock::time_point arrival(std::size_t index) {
    std::lock_guard lock(mu_);
    return arrivals_.at(index);
  }

 private:
  void accept(const std::shared_ptr<HttpConnection>& conn) {
    std::lock_guard lock(mu_);
    arrivals_.push_back(std::chrono::steady_clock::now());
    if (answer_) {
      conn->respond(*answer_);
    } else {
      conn->writeHead(200, "OK", {{"Content-Type", "multipart/mixed; boundary=frame"}});
      conn->write("--frame\r\n");
      streams_.push_back(conn);
    }
    arrived_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  std::optional<HttpResponse> answer_;
  std::vector<std::shared_ptr<HttpConnection>> streams_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  HttpPeer peer_;
};

class CameraConnectorsTest : public ::testing::Test {
 protected:
  // Puts `camera` on the lane, enabled.
  void attach(const std::string& lane, Camera& camera, const std::string& password = "secreto") {
    fx.editLane(lane, [&](BarrierConfig& b) {
      b.Enabled = true;
      b.CameraURL = camera.url();
      b.CameraUsername = "camara";
      b.CameraPassword = password;
    });
  }

  std::string addLane(const std::string& direction, Camera& camera) {
    BarrierConfig lane;
    lane.Name = "carril " + std::to_string(++lanes_);
    lane.Direction = direction;
    lane.Mode = "simulate";
    lane.CameraURL = camera.url();
    lane.CameraUsername = "camara";
    lane.CameraPassword = "secreto";
    lane.PrinterMode = "none";
    lane.Enabled = true;
    auto created = fx.store->CreateBarrier(fx.ctx, lane);
    if (!created) throw std::runtime_error(created.error().message());
    return created->ID;
  }

  void start() { connectors = StartCameraConnectors(stop, fx.service, fx.log.logger()); }

  bool hasStay(const std::string& plate) {
    return fx.store->FindOpenByPlate(fx.ctx, plate).has_value();
  }

  bool logged(const std::string& fragment) { return fx.log.text().find(fragment) != std::string::npos; }

  ServiceFixture fx{testing::fixtureConfig(), testing::StoreLocation::File};
  Context stop = Context::Background().WithCancel();
  std::unique_ptr<CameraConnectors> connectors;

 private:
  int lanes_ = 0;
};

TEST_F(CameraConnectorsTest, TurnsEventPartsIntoEntries) {
  Camera camera("camara", "secreto");
  attach("entry-main", camera);
  start();
  auto stream = camera.stream(0);
  ASSERT_TRUE(stream);

  auto requests = camera.peer().requests();
  ASSERT_EQ(requests.size(), 2u);  // the challenge, then the answer to it
  EXPECT_EQ(requests[1].target, "/ISAPI/Event/notification/alertStream");
  EXPECT_TRUE(requests[1].header("Authorization").value_or("").starts_with(
      "Digest username=\"camara\""));

  ASSERT_TRUE(stream->write(part("", "<r><LicensePlate> abc-123 </LicensePlate></r>")));
  EXPECT_TRUE(eventually([&] { return hasStay("ABC123"); }, 1000ms));

  const std::string longPart = "<r><plate>LONG1</plate>" + std::string(3 << 20, ' ');
  const std::string farPlate = "<r>" + std::string(5 << 19, ' ') + "<plate>FAR1</plate></r>";
  for (const std::string& bytes : {
           plateEvent("ABC123"),  // a repeat within 3 seconds
           part("Content-Type: image/jpeg\r\n", "<plate>IMG111</plate>"),
           part("Content-Type: text/xml\r\n", "<r><plate>BAD111</r>"),
           plateEvent("uNkNoWn"),
           part("Content-Type: Application/XML\r\n",
                "<a:Alert xmlns:a=\"urn:a\"><a:plateNumber>ns-222</a:plateNumber></a:Alert>"),
           part("", longPart),
           part("", farPlate),
           plateEvent("END999"),
       }) {
    ASSERT_TRUE(stream->write(bytes));
  }
  ASSERT_TRUE(eventually([&] { return fx.barrier.calls().size() == 4; }));

  std::vector<std::string> plates;
  auto sessions = fx.store->ListSessions(fx.ctx, 100);
  ASSERT_TRUE(sessions);
  for (const auto& s : *sessions) plates.push_back(s.Plate);
  std::ranges::sort(plates);
  EXPECT_EQ(plates, (std::vector<std::string>{"ABC123", "END999", "LONG1", "NS222"}));
  EXPECT_EQ(fx.barrier.calls(), std::vector<std::string>(4, "entry-main"));
  const std::string log = fx.log.text();
  EXPECT_EQ(countOf(log, "msg=\"placa recibida de camara\""), 4u) << log;
  EXPECT_TRUE(logged("msg=\"placa recibida de camara\" lane=entry-main plate=ABC123")) << log;
  EXPECT_TRUE(logged("msg=\"conectando camara LPR\" lane=entry-main direction=entry")) << log;
  EXPECT_EQ(countOf(log, "level=ERROR"), 0u) << log;
  EXPECT_EQ(countOf(log, "level=WARN"), 0u) << log;
}

TEST_F(CameraConnectorsTest, ProcessesAPlateAgainAfterAnotherOne) {
  Camera camera("camara", "secreto");
  attach("entry-main", camera);
  start();
  auto stream = camera.stream(0);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write(plateEvent("AAA111") + plateEvent("BBB222") + plateEvent("AAA111")));

  ASSERT_TRUE(eventually([&] { return countOf(fx.log.text(), "placa recibida") == 3; }));
  EXPECT_TRUE(hasStay("AAA111"));
  EXPECT_TRUE(hasStay("BBB222"));
  // The third reading met the open stay of the first: no error is logged for that.
  EXPECT_EQ(countOf(fx.log.text(), "level=ERROR"), 0u) << fx.log.text();
}

TEST_F(CameraConnectorsTest, AttemptsExitsAtExitLanes) {
  Camera camera("camara", "secreto");
  attach("exit-main", camera);
  Session paid = fx.pay(fx.enter("PAY123").ID);
  start();
  auto stream = camera.stream(0);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->write(plateEvent("pay-123") + plateEvent("NOP456") + plateEvent("x")));

  EXPECT_TRUE(eventually([&] { return fx.stay(paid.ID).Status == "exited"; }, 1000ms));
  ASSERT_TRUE(eventually([&] {
    auto kinds = fx.eventKinds();
    return std::ranges::find(kinds, "exit_denied") != kinds.end();
  }));
  EXPECT_EQ(fx.barrier.calls(), (std::vector<std::string>{"entry-main", "exit-main"}));
  // A two-letter plate is read but refused by the exit as invalid.
  ASSERT_TRUE(eventually([&] { return logged("msg=\"no se pudo procesar salida LPR\""); }));
  EXPECT_TRUE(logged("plate=X error=\"la placa no es valida\"")) << fx.log.text();
}

TEST_F(CameraConnectorsTest, ReconnectsThreeSecondsAfterTheStreamCloses) {
  Camera camera("camara", "secreto");
  attach("entry-main", camera);
  start();
  auto first = camera.stream(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(plateEvent("AAA111")));
  ASSERT_TRUE(eventually([&] { return hasStay("AAA111"); }));
  const auto closed = std::chrono::steady_clock::now();
  first->close();

  ASSERT_TRUE(camera.stream(1, 10s));
  const auto delay = camera.arrival(1) - closed;
  EXPECT_GE(delay, 2900ms);
  EXPECT_LE(delay, 4500ms);
  EXPECT_TRUE(logged("msg=\"conexion LPR interrumpida\" lane=entry-main error=")) << fx.log.text();

  // The new connection reads on; the same plate is no repeat of the old one.
  ASSERT_TRUE(camera.stream(1)->write(plateEvent("BBB222")));
  EXPECT_TRUE(eventually([&] { return hasStay("BBB222"); }));
}

TEST_F(CameraConnectorsTest, LogsRefusedAnswersAndRetries) {
  struct Case {
    std::optional<HttpResponse> answer;  // nothing: a stream, but with the wrong password
    const char* error;
  };
  auto answer = [](int status, const char* contentType, const char* body) {
    HttpResponse response;
    response.status = status;
    if (*contentType != '\0') response.headers = {{"Content-Type", contentType}};
    response.body = body;
    return response;
  };
  const Case cases[] = {
      {answer(200, "text/plain", "hola"),
       "error=\"stream ISAPI no es multipart: \\\"text/plain\\\"\""},
      {answer(200, "multipart/mixed", ""),
       "error=\"stream ISAPI no es multipart: \\\"multipart/mixed\\\"\""},
      {answer(503, "", " \n en mantenimiento \r\n"),
       "error=\"camara respondio 503 Service Unavailable: en mantenimiento\""},
      {std::nullopt, "error=\"camara respondio 401 Unauthorized: "},
  };
  std::vector<std::unique_ptr<Camera>> cameras;
  std::vector<std::string> lanes;
  for (const auto& c : cases) {
    cameras.push_back(std::make_unique<Camera>("camara", c.answer ? "secreto" : "otra"));
    if (c.answer) cameras.back()->answerWith(*c.answer);
    lanes.push_back(addLane("entry", *cameras.back()));
  }
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string line =
        "msg=\"conexion LPR interrumpida\" lane=" + lanes[i] + " " + cases[i].error;
    EXPECT_TRUE(eventually([&] { return logged(line); })) << line << "\n" << fx.log.text();
    // Retried: a second connection attempt (two requests each behind the challenge).
    EXPECT_TRUE(cameras[i]->peer().waitForRequests(3, 8s)) << lanes[i];
  }
}

TEST_F(CameraConnectorsTest, FollowsLaneChanges) {
  Camera camera("camara", "secreto");
  attach("exit-main", camera);
  fx.editLane("exit-main", [&](BarrierConfig& b) { b.Enabled = false; });
  start();

  fx.editLane("exit-main", [&](BarrierConfig& b) { b.Enabled = true; });
  auto first = camera.stream(0, 5s);
  ASSERT_TRUE(first);

  // A new camera password: the old connector stops and a new one logs in with it.
  camera.peer().requireDigest("camara", "nueva");
  fx.editLane("exit-main", [&](BarrierConfig& b) { b.CameraPassword = "nueva"; });
  EXPECT_TRUE(first->waitClosed(5s));
  auto second = camera.stream(1, 5s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write(plateEvent("CCC333")));
  ASSERT_TRUE(eventually([&] { return logged("plate=CCC333"); }));

  fx.editLane("exit-main", [&](BarrierConfig& b) { b.Enabled = false; });
  EXPECT_TRUE(second->waitClosed(5s));
  EXPECT_EQ(countOf(fx.log.text(), "msg=\"conectando camara LPR\" lane=exit-main direction=exit"),
            2u)
      << fx.log.text();
}

TEST_F(CameraConnectorsTest, KeepsConnectorsWhileTheLanesCannotBeRead) {
  Camera camera("camara", "secreto");
  attach("entry-main", camera);
  start();
  auto stream = camera.stream(0);
  ASSERT_TRUE(stream);

  fx.runSQL("ALTER TABLE barriers RENAME TO barriers_away");
  ASSERT_TRUE(eventually([&] {
    return logged("level=ERROR msg=\"no se pudo leer configuracion LPR\" error=");
  })) << fx.log.text();
  fx.runSQL("ALTER TABLE barriers_away RENAME TO barriers");

  EXPECT_FALSE(stream->closed());
  ASSERT_TRUE(stream->write(plateEvent("KEP111")));
  EXPECT_TRUE(eventually([&] { return hasStay("KEP111"); }));
  EXPECT_EQ(camera.streamCount(), 1u);
}

TEST_F(CameraConnectorsTest, StopsPromptlyWhateverTheCamerasSend) {
  Camera stalled("camara", "secreto");
  Camera flooding("camara", "secreto");
  attach("entry-main", stalled);
  attach("exit-main", flooding);
  start();
  auto quiet = stalled.stream(0);
  auto loud = flooding.stream(0);
  ASSERT_TRUE(quiet && loud);

  // One camera stops in the middle of a part; the other floods a part far
  // beyond the size limit, and its stream still goes on.
  ASSERT_TRUE(quiet->write("Content-Type: application/xml\r\n\r\n<r><plate>HALF"));
  ASSERT_TRUE(loud->write("Content-Type: application/xml\r\n\r\n<r>"));
  const std::string flood(1 << 20, '<');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(loud->write(flood));
  ASSERT_TRUE(loud->write("\r\n--frame\r\n" + plateEvent("FLD111")));
  ASSERT_TRUE(eventually([&] { return logged("plate=FLD111"); }));

  const auto stopping = std::chrono::steady_clock::now();
  stop.Cancel();
  connectors.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2500ms);
  EXPECT_TRUE(quiet->waitClosed(1s));
  EXPECT_TRUE(loud->waitClosed(1s));
  EXPECT_EQ(countOf(fx.log.text(), "level=WARN"), 0u) << fx.log.text();
}

}  // namespace
}  // namespace parking
