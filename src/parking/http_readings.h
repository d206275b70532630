#pragma once
// Plate and QR readings, as the console's manual entries and exits and the
// device API both receive them.
#include <string>

#include "parking/http.h"

namespace parking {

// A plate as read, and the lane it was read at.
struct plateInput {
  std::string Plate;
  std::string Lane;
};
inline constexpr JsonField<plateInput> kPlateFields[] = {
    {"plate", &plateInput::Plate},
    {"lane", &plateInput::Lane},
};

// The text of a ticket's QR code, and the exit lane it was read at.
struct qrInput {
  std::string Token;
  std::string Lane;
};
inline constexpr JsonField<qrInput> kQRFields[] = {
    {"token", &qrInput::Token},
    {"lane", &qrInput::Lane},
};

// 201 with the EntryResult, or the operation's error through businessError.
void answerEntry(Response& w, const Result<EntryResult>& entry);

// 200 with the ExitResult, authorised or refused alike, or the operation's
// error through businessError.
void answerExit(Response& w, const Result<ExitResult>& exit);

}  // namespace parking
