// The console's operation endpoints over real HTTP, and a whole day of the
// car park driven through the API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "qr_decode.h"

namespace parking {
namespace {

using nlohmann::json;
using testing::ClientAnswer;
using testing::HTTPClient;
using testing::HTTPFixture;
using testing::kDeviceKey;
using testing::StoreLocation;

// One request and the error answer it must get, checked by expectRefusals.
struct Refusal {
  const char* method;
  std::string path;
  std::string body;
  int status;
  const char* error;
};

// Requests go through `c`, so they carry its session. error() throws when a body is not a JSON
// error, and gtest reports that throw as a failure of the test.
void expectRefusals(HTTPClient& c, const std::vector<Refusal>& refusals) {
  for (const Refusal& r : refusals) {
    ClientAnswer answer = c.send(r.method, r.path, r.body);
    EXPECT_EQ(answer.status, r.status) << r.method << " " << r.path << " " << r.body;
    // Every refusal, whatever its status, must be a UTF-8 JSON answer.
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8") << r.path;
    EXPECT_EQ(answer.error(), r.error) << r.method << " " << r.path << " " << r.body;
  }
}

class HTTPOperation : public ::testing::Test {
 protected:
  HTTPFixture f;
  // Members initialize in order, so caja1 is stored before op logs in as that user. Swapping these
  // two lines would make the login fail.
  User cashier = f.addUser("caja1", "operator");
  HTTPClient op = f.loggedIn("caja1");
};

TEST_F(HTTPOperation, ManualEntryRegistersAStayOnTheMainEntry) {
  // No lane is named, so the stay enters by the main entry and the plate is normalized.
  ClientAnswer entry = op.post("/api/simulate/entry", R"({"plate":"abc-123"})");
  ASSERT_EQ(entry.status, 201) << entry.body;
  json stay = entry.json()["session"];
  EXPECT_EQ(stay["plate"], "ABC123");
  EXPECT_EQ(stay["entry_lane"], "entry-main");
  EXPECT_EQ(stay["status"], "active");
  // "warning" appears only when a device failed, as the next test shows.
  EXPECT_FALSE(entry.json().contains("warning"));
  EXPECT_EQ(f.svc.barrier.calls(), std::vector<std::string>{"entry-main"});
}

TEST_F(HTTPOperation, ManualEntryAnswers201WhenTheDevicesFail) {
  // With both devices failing, the stay is still created with 201. The warning joins the printer
  // message and the barrier message, in that order, with "; ".
  f.svc.printer.fail("impresora sin papel");
  f.svc.barrier.fail("controlador sin respuesta");
  ClientAnswer entry = op.post("/api/simulate/entry", R"({"plate":"ABC123","lane":"entry"})");
  EXPECT_EQ(entry.status, 201);
  EXPECT_EQ(entry.json()["warning"], "no se pudo imprimir el boleto; no se pudo abrir la barrera");
}

TEST_F(HTTPOperation, ManualReadingsAnswerTheRuleTheyBreak) {
  // ABC123 is inside, so the "abc 123" entry below conflicts with it.
  f.svc.enter("ABC123");
  // Each manual endpoint answers its own rule: invalid plate 400, open stay 409, unknown lane 404,
  // wrong-direction lane 400, and a non-string plate 400 as invalid JSON. A token that is blank or
  // only the prefix after trimming is an empty QR code.
  expectRefusals(
      op,
      {
          {"POST", "/api/simulate/entry", R"({"plate":"A-1"})", 400, "la placa no es valida"},
          {"POST", "/api/simulate/entry", R"({"plate":"abc 123"})", 409,
           "el vehiculo ya tiene una estancia abierta"},
          {"POST", "/api/simulate/entry", R"({"plate":"XYZ789","lane":"barrier-00"})", 404,
           "registro no encontrado"},
          {"POST", "/api/simulate/entry", R"({"plate":"XYZ789","lane":"exit"})", 400,
           "el carril no corresponde a esta operacion"},
          {"POST", "/api/simulate/entry", R"({"plate":123})", 400, "Solicitud JSON invalida"},
          {"POST", "/api/simulate/exit", R"({"plate":"A-1"})", 400, "la placa no es valida"},
          {"POST", "/api/simulate/exit", R"({"plate":"ABC123","lane":"entry"})", 400,
           "el carril no corresponde a esta operacion"},
          {"POST", "/api/simulate/qr-exit", R"({"token":""})", 400, "codigo QR vacio"},
          {"POST", "/api/simulate/qr-exit", R"({"token":" PARKING: "})", 400, "codigo QR vacio"},
          {"POST", "/api/simulate/qr-exit", R"({"token":"abc","lane":"barrier-00"})", 404,
           "registro no encontrado"},
      });
}

TEST_F(HTTPOperation, RefusedExitIsAnAnswerNotAnErrorStatus) {
  Session stay = f.svc.enter("ABC123");
  // Both the plate exit and the QR exit refuse an unpaid stay with 200, and the reason is given in
  // the body.
  for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
           {"/api/simulate/exit", {{"plate", "abc123"}}},
           {"/api/simulate/qr-exit", {{"token", "PARKING:" + stay.QRToken}}}}) {
    ClientAnswer exit = op.post(path, body.dump());
    EXPECT_EQ(exit.status, 200) << path;
    EXPECT_EQ(exit.json()["authorized"], false) << path;
    EXPECT_EQ(exit.json()["reason"], "el boleto requiere pago") << path;
  }
}

TEST_F(HTTPOperation, PaymentChargesTheStayForTheLoggedInCashier) {
  Session stay = f.svc.enter("ABC123");
  // With the fixture's tariff, a stay of 2 h 10 min is charged 6000 cents.
  f.svc.clock.advance(std::chrono::hours(2) + std::chrono::minutes(10));
  ClientAnswer paid =
      op.post("/api/sessions/" + stay.ID + "/pay", R"({"method":"card","reference":" R-1 "})");
  ASSERT_EQ(paid.status, 200) << paid.body;
  EXPECT_EQ(paid.json()["charged_cents"], 6000);
  EXPECT_EQ(paid.json()["session"]["status"], "paid");
  EXPECT_EQ(paid.json()["session"]["payment_method"], "card");

  // The preview lists the payment with the cashier's display name, which addUser set to "Caja
  // caja1".
  json line = op.get("/api/cuts/preview").json()["payments"][0];
  EXPECT_EQ(line["cashier"], "Caja caja1");
  EXPECT_EQ(line["reference"], "R-1");
}

TEST_F(HTTPOperation, PaymentRefusals) {
  Session gone = f.svc.enter("ABC123");
  f.svc.pay(gone.ID);
  // `gone` has entered, paid and exited, while `open` is still active.
  ASSERT_TRUE(f.svc.service.ExitByPlate(f.svc.ctx, "ABC123", "").has_value());
  Session open = f.svc.enter("XYZ789");
  expectRefusals(op, {
                         {"POST", "/api/sessions/nada/pay", "{}", 404, "registro no encontrado"},
                         {"POST", "/api/sessions/" + gone.ID + "/pay", "{}", 400,
                          "la estancia ya fue cerrada"},
                         {"POST", "/api/sessions/" + open.ID + "/pay",
                          R"({"method":"cash","amount_cents":1})", 400, "Solicitud JSON invalida"},
                     });
  // The refused payment left the open stay unpaid.
  EXPECT_EQ(f.svc.stay(open.ID).Status, "active");
}

TEST_F(HTTPOperation, OperatorClosesAndReadsCashCuts) {
  ClientAnswer none = op.get("/api/cuts");
  EXPECT_EQ(none.status, 200);
  // With no cuts, the list is an empty JSON array followed by a newline, not null.
  EXPECT_EQ(none.body, "[]\n");

  ClientAnswer preview = op.get("/api/cuts/preview");
  EXPECT_EQ(preview.status, 200);
  // The preview is an unclosed cut, so it has id 0 and no closed_at.
  EXPECT_EQ(preview.json()["id"], 0);
  EXPECT_FALSE(preview.json().contains("closed_at"));

  // A cut may be closed with no payments. It takes id 1, has zero totals, and closed_by is the
  // cashier's display name.
  ClientAnswer closed = op.post("/api/cuts");
  ASSERT_EQ(closed.status, 201) << closed.body;
  EXPECT_EQ(closed.json()["id"], 1);
  EXPECT_EQ(closed.json()["payment_count"], 0);
  EXPECT_EQ(closed.json()["total_cents"], 0);
  EXPECT_EQ(closed.json()["closed_by"], "Caja caja1");

  json listed = op.get("/api/cuts").json();
  ASSERT_EQ(listed.size(), 1u);
  // A listed cut with no payments has null methods, not an empty object.
  EXPECT_TRUE(listed[0]["methods"].is_null());

  // "+1" is accepted as cut 1.
  ClientAnswer one = op.get("/api/cuts/+1");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["id"], 1);
  EXPECT_EQ(one.json()["payments"], json::array());

  // Zero, a negative number, letters, a decimal and 9223372036854775808 (2^63, one past the signed
  // 64-bit maximum) are invalid ids and answer 400. Ids that parse but do not exist, including the
  // 64-bit maximum, answer 404.
  expectRefusals(op, {
                         {"GET", "/api/cuts/0", "", 400, "corte invalido"},
                         {"GET", "/api/cuts/-3", "", 400, "corte invalido"},
                         {"GET", "/api/cuts/abc", "", 400, "corte invalido"},
                         {"GET", "/api/cuts/1.0", "", 400, "corte invalido"},
                         {"GET", "/api/cuts/9223372036854775808", "", 400, "corte invalido"},
                         {"GET", "/api/cuts/2", "", 404, "corte no encontrado"},
                         {"GET", "/api/cuts/9223372036854775807", "", 404, "corte no encontrado"},
                     });
}

TEST_F(HTTPOperation, QRImageCarriesTheTicketPayloadEvenAfterTheExit) {
  Session stay = f.svc.enter("ABC123");
  f.svc.pay(stay.ID);
  // value() throws if the exit failed, so the image below is requested only for a closed stay.
  ASSERT_TRUE(f.svc.service.ExitByPlate(f.svc.ctx, "ABC123", "").value().Authorized);

  ClientAnswer image = op.get("/api/sessions/" + stay.ID + "/qr.png");
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Content-Type"), "image/png");
  EXPECT_EQ(image.header("Cache-Control"), "private, max-age=3600");
  // Decoding the PNG proves the image holds exactly the ticket payload, the "PARKING:" prefix
  // followed by the token.
  testing::GreyImage picture = testing::readPNG(image.body);
  EXPECT_EQ(picture.width, 320);
  EXPECT_EQ(picture.height, 320);
  EXPECT_EQ(testing::decodeQR(picture), std::vector<std::string>{"PARKING:" + stay.QRToken});

  expectRefusals(op, {{"GET", "/api/sessions/nada/qr.png", "", 404, "registro no encontrado"}});
}

TEST_F(HTTPOperation, OperatorOpensABarrierByHand) {
  ClientAnswer opened = op.post("/api/barriers/entry/open");
  EXPECT_EQ(opened.status, 200);
  // The alias "entry" opens entry-main, and the body is this exact JSON text with a trailing
  // newline.
  EXPECT_EQ(opened.body, "{\"opened\":true}\n");
  EXPECT_EQ(op.post("/api/barriers/exit-main/open").status, 200);
  EXPECT_EQ(f.svc.barrier.calls(), (std::vector<std::string>{"entry-main", "exit-main"}));
  // Each manual open records its own event.
  EXPECT_EQ(f.svc.eventKinds(), (std::vector<std::string>{"manual_gate_open", "manual_gate_open"}));

  f.svc.barrier.fail("controlador sin respuesta");
  // "%20" decodes to a blank lane name and answers 400. An unknown lane answers 404. A failing
  // barrier answers 400 with the controller's own message.
  expectRefusals(op,
                 {
                     {"POST", "/api/barriers/%20/open", "{}", 400, "Barrera no valida"},
                     {"POST", "/api/barriers/nada/open", "{}", 404, "registro no encontrado"},
                     {"POST", "/api/barriers/entry/open", "{}", 400, "controlador sin respuesta"},
                 });
  // Refused or failed opens add no event to the two recorded before.
  EXPECT_EQ(f.svc.eventKinds().size(), 2u);
}

TEST_F(HTTPOperation, DashboardCarriesTheLoggedInUser) {
  f.svc.enter("ABC123");
  ClientAnswer board = op.get("/api/dashboard");
  ASSERT_EQ(board.status, 200);
  json user = board.json()["current_user"];
  EXPECT_EQ(user["username"], "caja1");
  EXPECT_EQ(user["role"], "operator");
  EXPECT_EQ(board.json()["sessions"].size(), 1u);
  // One session is open and the fixture has two lanes.
  EXPECT_EQ(board.json()["lanes"].size(), 2u);
}

// Reads and the cut closing never show the database's text to the console.
TEST(HTTPOperationFailures, ReadsAndCutClosingAnswerAnInternalError) {
  // The file-backed store lets runSQL rename the tables under the running server. The
  // administrator logs in first, and the renames leave the users table in place.
  HTTPFixture f(StoreLocation::File);
  HTTPClient admin = f.administrator();
  f.svc.runSQL(
      "ALTER TABLE parking_sessions RENAME TO gone_sessions;"
      "ALTER TABLE payments RENAME TO gone_payments;"
      "ALTER TABLE cash_cuts RENAME TO gone_cuts;");
  // Each read and the cut closing then fail in the store. The console gets only the generic 500
  // message, while the log keeps the underlying error.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/dashboard"},
                                                        {"GET", "/api/cuts/preview"},
                                                        {"GET", "/api/cuts"},
                                                        {"GET", "/api/cuts/1"},
                                                        {"POST", "/api/cuts"}}) {
    // Only the POST gets a body.
    ClientAnswer answer = admin.send(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, 500) << path;
    EXPECT_EQ(answer.error(), "Error interno del sistema") << path;
  }
  EXPECT_THAT(f.httpLog.text(), ::testing::HasSubstr("msg=\"error HTTP\" error="));
}

// Two vehicles enter through a field device, pay at the console and leave by
// their tickets' QR codes, one read by a device (with the prefix), one typed at
// the console (without it); the shift ends with a cash cut.
TEST(HTTPJourney, AFullDayThroughTheAPI) {
  // The file store makes the database checks at the end possible.
  HTTPFixture f(StoreLocation::File);
  f.addUser("caja1", "operator");
  HTTPClient op = f.loggedIn("caja1");
  HTTPClient device = f.client();
  auto devicePost = [&](const std::string& path, const json& body) {
    return device.send("POST", path, body.dump(), {std::string("X-API-Key: ") + kDeviceKey});
  };

  std::vector<json> stays;
  // The plates normalize to ABC123 and XYZ789, so stays[0] is ABC123.
  for (const char* plate : {"abc 123", "XYZ-789"}) {
    ClientAnswer entry = devicePost("/api/device/lpr", {{"plate", plate}, {"lane", "entry"}});
    ASSERT_EQ(entry.status, 201) << entry.body;
    stays.push_back(entry.json()["session"]);
  }

  f.svc.clock.advance(std::chrono::hours(2) + std::chrono::minutes(10));
  json board = op.get("/api/dashboard").json();
  EXPECT_EQ(board["stats"]["occupied"], 2);
  // At 2 h 10 min, each open stay is due the same 6000 cents charged below.
  for (const json& listed : board["sessions"]) EXPECT_EQ(listed["current_due_cents"], 6000);

  for (const char* method : {"cash", "card"}) {
    // ABC123 pays in cash and XYZ789 pays by card.
    const json& stay = stays[method == std::string("cash") ? 0 : 1];
    ClientAnswer paid = op.post("/api/sessions/" + stay["id"].get<std::string>() + "/pay",
                                json{{"method", method}}.dump());
    ASSERT_EQ(paid.status, 200) << paid.body;
    EXPECT_EQ(paid.json()["charged_cents"], 6000);
  }

  // The exits happen five minutes after payment and are still authorized.
  f.svc.clock.advance(std::chrono::minutes(5));
  ClientAnswer byDevice = devicePost(
      "/api/device/qr-exit", {{"token", "PARKING:" + stays[0]["qr_token"].get<std::string>()}});
  // The console sends the bare token without the prefix and names the lane by its alias.
  ClientAnswer byConsole = op.post("/api/simulate/qr-exit",
                                   json{{"token", stays[1]["qr_token"]}, {"lane", "exit"}}.dump());
  for (const ClientAnswer& exit : {byDevice, byConsole}) {
    ASSERT_EQ(exit.status, 200) << exit.body;
    EXPECT_EQ(exit.json()["authorized"], true) << exit.body;
  }

  ClientAnswer cut = op.post("/api/cuts");
  ASSERT_EQ(cut.status, 201) << cut.body;
  // Two payments of 6000 give a cut total of 12000.
  EXPECT_EQ(cut.json()["payment_count"], 2);
  EXPECT_EQ(cut.json()["total_cents"], 12000);

  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(f.svc.runSQL("SELECT normalized_plate, status, amount_paid_cents, payment_method, "
                         "entry_lane, exit_lane FROM parking_sessions ORDER BY normalized_plate"),
            (Rows{{"ABC123", "exited", "6000", "cash", "entry-main", "exit-main"},
                  {"XYZ789", "exited", "6000", "card", "entry-main", "exit-main"}}));
  EXPECT_EQ(f.svc.runSQL("SELECT method, amount_cents FROM payments ORDER BY id"),
            (Rows{{"cash", "6000"}, {"card", "6000"}}));
  // The cut records from_payment_id 0 and through_payment_id 2, covering both payments, and stores
  // the closer's display name.
  EXPECT_EQ(f.svc.runSQL("SELECT id, from_payment_id, through_payment_id, payment_count, "
                         "total_cents, closed_by FROM cash_cuts"),
            (Rows{{"1", "0", "2", "2", "12000", "Caja caja1"}}));
  EXPECT_EQ(f.svc.runSQL("SELECT COUNT(*) FROM parking_events WHERE kind = 'exit_authorized'"),
            (Rows{{"2"}}));
  // One barrier open for each entry and each authorized exit, in that order.
  EXPECT_EQ(f.svc.barrier.calls(),
            (std::vector<std::string>{"entry-main", "entry-main", "exit-main", "exit-main"}));
}

}  // namespace
}  // namespace parking
