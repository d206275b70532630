// The device API over real HTTP: the shared key, plate readings routed by the
// lane's direction, and QR readings at the exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_fixture.h"

namespace parking {
namespace {

using nlohmann::json;
using testing::ClientAnswer;
using testing::expectError;
using testing::HTTPClient;
using testing::HTTPFixture;
using testing::kDeviceKey;

// Matches the DeviceAPIKey that httpConfig sets, so requests carrying this line pass the key
// check.
const std::string kKeyHeader = std::string("X-API-Key: ") + kDeviceKey;

class HTTPDevice : public ::testing::Test {
 protected:
  // The device client never logs in, so the key header is its only credential.
  ClientAnswer post(const std::string& path, const json& body) {
    return device.send("POST", path, body.dump(), {kKeyHeader});
  }

  HTTPFixture f;
  // Declared after f, so the fixture's server is running when the client reads its port.
  HTTPClient device = f.client();
};

// The key is checked before the body is read, so even a body that is not
// JSON is answered 401, and nothing is stored or logged.
TEST_F(HTTPDevice, WrongKeysAreRefusedBeforeAnythingElse) {
  const std::string key = kDeviceKey;
  // Each case pairs a label with the header lines to send, and "missing" sends none. The
  // one-letter case keeps the key's length and swaps its final 'Q' for 'q', so the comparison must
  // be case-sensitive.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"missing", {}},
      {"one letter's case", {"X-API-Key: " + key.substr(0, key.size() - 1) + "q"}},
      // Blanks and tabs around a header value are not part of it in HTTP; a
      // trailing no-break space is, and the key is compared untrimmed.
      {"trailing no-break space", {"X-API-Key: " + key + "\u00a0"}},
      {"shorter", {"X-API-Key: " + key.substr(0, key.size() - 1)}},
      {"longer", {"X-API-Key: " + key + "x"}},
      {"empty", {"X-API-Key:"}},
  };
  // Six cases, two device paths and two bodies (valid JSON and plain text) give 24 requests, and
  // every one must answer 401 with the same message.
  for (const auto& [what, headers] : cases) {
    for (const char* path : {"/api/device/lpr", "/api/device/qr-exit"}) {
      for (const std::string& body :
           {json{{"plate", "ABC123"}, {"lane", "entry"}, {"token", "x"}}.dump(),
            std::string("no es json")}) {
        expectError(device.send("POST", path, body, headers), 401,
                    "Clave de dispositivo incorrecta", std::string(what) + " " + path);
      }
    }
  }
  // Nothing reached the service: no events were recorded and no barrier was opened.
  EXPECT_TRUE(f.svc.events().empty());
  EXPECT_TRUE(f.svc.barrier.calls().empty());
  // The key never appears in the HTTP log, and refusals are logged, if at all, below WARN.
  EXPECT_THAT(f.httpLog.text(), ::testing::Not(::testing::HasSubstr(kDeviceKey)));
  EXPECT_THAT(f.httpLog.text(), ::testing::Not(::testing::ContainsRegex("level=(WARN|ERROR)")));
}

TEST_F(HTTPDevice, HeaderNameMatchesInAnyCaseAndBodiesAreDecodedStrictly) {
  // Lower-case "x-api-key" passes, and the upper-case "PLATE" field is still read as the plate, so
  // this entry answers 201.
  ClientAnswer entry =
      device.send("POST", "/api/device/lpr", R"({"PLATE":"abc123","lane":"entry"})",
                  {std::string("x-api-key: ") + kDeviceKey});
  EXPECT_EQ(entry.status, 201) << entry.body;
  // An unknown field such as "camera" or "extra" makes the whole body invalid for both device
  // endpoints.
  expectError(post("/api/device/lpr", {{"plate", "XYZ789"}, {"lane", "entry"}, {"camera", 1}}), 400,
              "Solicitud JSON invalida", "extra key");
  expectError(post("/api/device/qr-exit", {{"token", "abc"}, {"extra", true}}), 400,
              "Solicitud JSON invalida", "extra key");
}

TEST_F(HTTPDevice, PlateReadingsGoToTheLanesDirection) {
  // The plate comes back normalized, "abc-123" becoming "ABC123", and the lane alias "entry"
  // resolves to the lane id "entry-main".
  ClientAnswer entry = post("/api/device/lpr", {{"plate", "abc-123"}, {"lane", "entry"}});
  ASSERT_EQ(entry.status, 201) << entry.body;
  EXPECT_EQ(entry.json()["session"]["plate"], "ABC123");
  EXPECT_EQ(entry.json()["session"]["entry_lane"], "entry-main");

  ClientAnswer unpaid = post("/api/device/lpr", {{"plate", "ABC123"}, {"lane", "exit"}});
  // An unpaid exit is refused in the body with status 200, not with an error status.
  EXPECT_EQ(unpaid.status, 200);
  EXPECT_EQ(unpaid.json()["authorized"], false);
  EXPECT_EQ(unpaid.json()["reason"], "el boleto requiere pago");

  f.svc.pay(entry.json()["session"]["id"]);
  // After payment, naming the lane by its id "exit-main" works as well as the alias "exit".
  ClientAnswer exit = post("/api/device/lpr", {{"plate", "ABC123"}, {"lane", "exit-main"}});
  EXPECT_EQ(exit.status, 200);
  EXPECT_EQ(exit.json()["authorized"], true);
  EXPECT_EQ(exit.json()["session"]["exit_lane"], "exit-main");
  // The barrier opened only for the entry and the paid exit, not for the refused one.
  EXPECT_EQ(f.svc.barrier.calls(), (std::vector<std::string>{"entry-main", "exit-main"}));
}

TEST_F(HTTPDevice, PlateReadingRefusals) {
  f.svc.enter("ABC123");
  // With exit-main disabled, naming it gives the same 404 as an unknown, empty or missing lane.
  f.svc.editLane("exit-main", [](BarrierConfig& lane) { lane.Enabled = false; });
  const std::vector<std::tuple<json, int, const char*>> cases = {
      {{{"plate", "XYZ789"}, {"lane", "exit-main"}}, 404, "registro no encontrado"},
      {{{"plate", "XYZ789"}, {"lane", "barrier-0000000000000000"}}, 404, "registro no encontrado"},
      {{{"plate", "XYZ789"}, {"lane", ""}}, 404, "registro no encontrado"},
      {{{"plate", "XYZ789"}}, 404, "registro no encontrado"},
      {{{"plate", "abc 123"}, {"lane", "entry"}}, 409, "el vehiculo ya tiene una estancia abierta"},
      {{{"plate", "A1"}, {"lane", "entry"}}, 400, "la placa no es valida"},
  };
  for (const auto& [body, status, error] : cases) {
    expectError(post("/api/device/lpr", body), status, error, body.dump());
  }
  // The count stays at what the setup enter recorded, so none of these refusals adds an event.
  EXPECT_EQ(f.svc.eventKinds().size(), 3u) << "only the fixture's own entry";
}

TEST_F(HTTPDevice, QRReadingsLeaveByTheMainExitUnlessALaneIsNamed) {
  Session stay = f.svc.enter("ABC123");
  f.svc.pay(stay.ID);
  // A paid token still fails when the lane is an entry lane or unknown, and a bare "PARKING:"
  // prefix counts as an empty code.
  const std::vector<std::tuple<json, int, const char*>> refusals = {
      {{{"token", stay.QRToken}, {"lane", "entry"}},
       400,
       "el carril no corresponde a esta operacion"},
      {{{"token", "PARKING:"}}, 400, "codigo QR vacio"},
      {{{"token", stay.QRToken}, {"lane", "nada"}}, 404, "registro no encontrado"},
  };
  for (const auto& [body, status, error] : refusals) {
    expectError(post("/api/device/qr-exit", body), status, error, body.dump());
  }

  // A leading blank and the "PARKING:" prefix are both accepted. With no lane named, the exit uses
  // exit-main.
  ClientAnswer exit = post("/api/device/qr-exit", {{"token", " PARKING:" + stay.QRToken}});
  ASSERT_EQ(exit.status, 200) << exit.body;
  EXPECT_EQ(exit.json()["authorized"], true);
  EXPECT_EQ(exit.json()["session"]["exit_lane"], "exit-main");
  // The stay itself is closed, not just authorized in the answer.
  EXPECT_EQ(f.svc.stay(stay.ID).Status, "exited");
}

}  // namespace
}  // namespace parking
