// The device API: plate and QR readings posted by field equipment that
// carries the shared device key instead of a console log-in.
#include "parking/http_readings.h"

namespace parking {

namespace {

constexpr std::string_view kWrongDeviceKey = "Clave de dispositivo incorrecta";

}  // namespace

// Compares the X-API-Key header with the configured key in a time that
// depends only on the length, case-sensitively and without trimming.
bool HTTPServer::deviceAuthorized(const Request& r) const {
  const std::string offered = r.header("X-API-Key");
  const std::string& key = cfg_.DeviceAPIKey;
  if (offered.size() != key.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    difference |= static_cast<unsigned char>(offered[i] ^ key[i]);
  }
  return difference == 0;
}

// A plate reading goes to the entry or the exit by the direction of the lane
// it names; a reading without a known enabled lane is refused.
void HTTPServer::deviceLPR(Request& r, Response& w) {
  if (!deviceAuthorized(r)) {
    writeError(w, 401, kWrongDeviceKey);
    return;
  }
  plateInput in;
  if (!decodeJSON(r, w, in, kPlateFields)) return;
  auto lane = service_.store().FindBarrier(r.context, in.Lane);
  if (!lane) {
    businessError(w, lane.error());
    return;
  }
  if (lane->Direction == "entry") {
    answerEntry(w, service_.RegisterEntry(r.context, in.Plate, in.Lane));
  } else if (lane->Direction == "exit") {
    answerExit(w, service_.ExitByPlate(r.context, in.Plate, in.Lane));
  } else {
    writeError(w, 400, "carril invalido");
  }
}

void HTTPServer::deviceQRExit(Request& r, Response& w) {
  if (!deviceAuthorized(r)) {
    writeError(w, 401, kWrongDeviceKey);
    return;
  }
  qrInput in;
  if (!decodeJSON(r, w, in, kQRFields)) return;
  answerExit(w, service_.ExitByQR(r.context, in.Token, in.Lane));
}

}  // namespace parking
