// The console's daily work: dashboard, manual entries and exits, payments,
// cash cuts, the ticket's QR image and the manual opening of a barrier.
#include "parking/http_readings.h"
#include "parking/qr_image.h"
#include "parking/text.h"

namespace parking {

namespace {

// The payment body; the session ID comes from the path, not from here.
struct paymentInput {
  std::string Method;
  std::string Reference;
};
constexpr JsonField<paymentInput> kPaymentFields[] = {
    {"method", &paymentInput::Method},
    {"reference", &paymentInput::Reference},
};

}  // namespace

// The service builds the board; the acting user is added afterwards and is not part of the
// service's answer.
void HTTPServer::dashboard(Request& r, Response& w) {
  auto board = service_.Dashboard(r.context);
  if (!board) {
    fail(w, board.error());
    return;
  }
  board->CurrentUser = authenticatedUser(r);
  writeJSON(w, 200, *board);
}

// Also used by the device API: a successful entry answers 201, while answerExit answers 200.
void answerEntry(Response& w, const Result<EntryResult>& entry) {
  if (!entry) {
    businessError(w, entry.error());
    return;
  }
  writeJSON(w, 201, *entry);
}

void answerExit(Response& w, const Result<ExitResult>& exit) {
  if (!exit) {
    businessError(w, exit.error());
    return;
  }
  writeJSON(w, 200, *exit);
}

// The same service call as a device plate reading, but under a console session and without
// checking the lane's direction.
void HTTPServer::simulateEntry(Request& r, Response& w) {
  plateInput in;
  if (decodeJSON(r, w, in, kPlateFields)) {
    answerEntry(w, service_.RegisterEntry(r.context, in.Plate, in.Lane));
  }
}

void HTTPServer::simulateExit(Request& r, Response& w) {
  plateInput in;
  if (decodeJSON(r, w, in, kPlateFields)) {
    answerExit(w, service_.ExitByPlate(r.context, in.Plate, in.Lane));
  }
}

void HTTPServer::simulateQRExit(Request& r, Response& w) {
  qrInput in;
  if (decodeJSON(r, w, in, kQRFields)) {
    answerExit(w, service_.ExitByQR(r.context, in.Token, in.Lane));
  }
}

void HTTPServer::pay(Request& r, Response& w) {
  paymentInput in;
  if (!decodeJSON(r, w, in, kPaymentFields)) return;
  User actor = authenticatedUser(r);
  // actor is a local passed by address, so it is valid only for the length of this call.
  auto payment = service_.Pay(r.context, r.pathValue("id"), in.Method, in.Reference, &actor);
  if (!payment) {
    businessError(w, payment.error());
    return;
  }
  writeJSON(w, 200, *payment);
}

void HTTPServer::previewCut(Request& r, Response& w) {
  auto cut = service_.PreviewCut(r.context);
  if (!cut) {
    fail(w, cut.error());
    return;
  }
  writeJSON(w, 200, *cut);
}

void HTTPServer::listCuts(Request& r, Response& w) {
  auto cuts = service_.ListCuts(r.context);
  if (!cuts) {
    fail(w, cuts.error());
    return;
  }
  writeJSON(w, 200, *cuts);
}

void HTTPServer::getCut(Request& r, Response& w) {
  // Example: "0", "-3" or "abc" gives 400 before the service is asked.
  auto id = parseInt64(r.pathValue("id"));
  if (!id || *id <= 0) {
    writeError(w, 400, "corte invalido");
    return;
  }
  auto cut = service_.GetCut(r.context, *id);
  if (!cut) {
    // Only not-found becomes 404; other errors go through fail.
    if (Is(cut.error(), ErrNotFound)) {
      writeError(w, 404, "corte no encontrado");
    } else {
      fail(w, cut.error());
    }
    return;
  }
  writeJSON(w, 200, *cut);
}

void HTTPServer::closeCut(Request& r, Response& w) {
  auto cut = service_.CloseCut(r.context, authenticatedUser(r));
  if (!cut) {
    fail(w, cut.error());
    return;
  }
  // A newly closed cut answers 201.
  writeJSON(w, 201, *cut);
}

void HTTPServer::qrImage(Request& r, Response& w) {
  auto stay = service_.Session(r.context, r.pathValue("id"));
  if (!stay) {
    businessError(w, stay.error());
    return;
  }
  // The image encodes kQRPrefix followed by the stay's QRToken.
  auto png = qrCodePNG(std::string(kQRPrefix) + stay->QRToken);
  if (!png) {
    fail(w, png.error());
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "image/png");
  // Only private caches such as the browser may keep the image, and for at most one hour.
  w.setHeader("Cache-Control", "private, max-age=3600");
  w.body = std::move(*png);
}

void HTTPServer::openBarrier(Request& r, Response& w) {
  std::string lane = r.pathValue("lane");
  // A lane that is empty or only spaces is refused. Otherwise the lane goes to the service
  // untrimmed.
  if (trimSpace(lane).empty()) {
    writeError(w, 400, "Barrera no valida");
    return;
  }
  if (auto opened = service_.OpenBarrier(r.context, lane); !opened) {
    businessError(w, opened.error());
    return;
  }
  writeJSON(w, 200, Json{{"opened", true}});
}

}  // namespace parking
