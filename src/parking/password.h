#pragma once
// Password hashing for console users: bcrypt at cost 10.
#include <string>

#include "parking/errors.h"

namespace parking {

// A "$2b$10$..." hash of `password`. Refuses passwords over 72 bytes with
// "bcrypt: password length exceeds 72 bytes" (never truncates them).
Result<std::string> hashPassword(const std::string& password);

// True when `password` matches `hash` ($2a$, $2b$ or $2y$); a malformed hash is no match.
bool checkPassword(const std::string& hash, const std::string& password);

}  // namespace parking
