/*
 * Hashes and checks passwords with bcrypt through the system crypt library. hashPassword rejects
 * input that crypt would silently change, gets a $2b$ salt at cost 10 from crypt_gensalt_rn and
 * hashes with the reentrant crypt_r. checkPassword runs crypt_r again with the stored hash as the
 * setting, so salt and cost come from that hash, and compares the result in constant time.
 */
#include "parking/password.h"

#include <crypt.h>

#include <cstring>

#include "parking/random.h"

namespace parking {

namespace {

constexpr unsigned long kCost = 10;
constexpr std::size_t kMaxPasswordBytes = 72;

// Every byte is examined wherever the first difference lies, so the time depends only on the
// length.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> hashPassword(const std::string& password) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail("bcrypt: password length exceeds 72 bytes");
  }
  // crypt() stops at a NUL byte: such a password would be stored shortened.
  if (password.find('\0') != std::string::npos) {
    return Fail("la contrasena no puede contener el caracter nulo");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return Fail(std::string("bcrypt: ") + std::strerror(errno));
  }
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  // crypt_r reports failure either as null or as a string starting with '*'; both are treated as
  // errors.
  if (hash == nullptr || hash[0] == '*') {
    return Fail(std::string("bcrypt: ") + std::strerror(errno));
  }
  return std::string(hash);
}

bool checkPassword(const std::string& hash, const std::string& password) {
  // Only bcrypt-prefixed hashes reach crypt_r, so a hash of any other scheme never matches.
  bool bcryptPrefix = hash.starts_with("$2a$") || hash.starts_with("$2b$") ||
                      hash.starts_with("$2y$");
  // A password with a NUL byte cannot be passed to crypt and never matches.
  if (!bcryptPrefix || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string::npos) {
    return false;
  }
  crypt_data data{};
  const char* computed = crypt_r(password.c_str(), hash.c_str(), &data);
  if (computed == nullptr || computed[0] == '*') return false;
  return constantTimeEquals(computed, hash);
}

}  // namespace parking
