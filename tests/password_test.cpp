// bcrypt hashing of console passwords.
#include <gtest/gtest.h>

#include "parking/password.h"

namespace parking {
namespace {

TEST(Password, HashesAtCost10AndChecks) {
  auto hash = hashPassword("definir-otro-valor");
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_TRUE(checkPassword(*hash, "definir-otro-valor"));
  EXPECT_FALSE(checkPassword(*hash, "definir-otro-valoR"));
}

TEST(Password, AcceptsEveryStandardPrefix) {
  auto hash = hashPassword("secreto123");
  ASSERT_TRUE(hash.has_value());
  for (const char* prefix : {"$2a$", "$2y$"}) {
    std::string other = prefix + hash->substr(4);
    EXPECT_TRUE(checkPassword(other, "secreto123")) << prefix;
  }
}

TEST(Password, MalformedHashIsNoMatch) {
  for (const char* hash : {"", "plain", "$2b$10$short", "$1$abc$def", "*0"}) {
    EXPECT_FALSE(checkPassword(hash, "secreto123")) << hash;
  }
}

TEST(Password, RefusesOver72BytesWithoutTruncating) {
  std::string limit(72, 'a');
  ASSERT_TRUE(hashPassword(limit).has_value());
  auto refused = hashPassword(limit + "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_FALSE(checkPassword(*hashPassword(limit), limit + "b"));
}

TEST(Password, RefusesNulBytesRatherThanHashingAPrefix) {
  auto refused = hashPassword(std::string("secreto\0" "123", 11));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "la contrasena no puede contener el caracter nulo");
}

}  // namespace
}  // namespace parking
