// Shared foundations: error identity, time text, quoting, integers, contexts, random hex.
#include <gtest/gtest.h>

#include <thread>

#include "parking/context.h"
#include "parking/errors.h"
#include "parking/random.h"
#include "parking/text.h"
#include "parking/timefmt.h"

namespace parking {
namespace {

// Is matches by error identity, not by message text. A wrapped ErrNotFound still matches, while a
// fresh Error carrying the same words does not.
TEST(Errors, IdentitySurvivesWrapping) {
  Error wrapped = Error::Wrap("barrera \"x\" no disponible: registro no encontrado",
                              Error(ErrNotFound));
  EXPECT_TRUE(Is(wrapped, ErrNotFound));
  EXPECT_FALSE(Is(wrapped, ErrInvalidPlate));
  EXPECT_FALSE(Is(Error("registro no encontrado"), ErrNotFound));
  EXPECT_EQ(Error(ErrDuplicateEntry).message(), "el vehiculo ya tiene una estancia abierta");
}

// formatTime writes UTC with a trailing Z and drops trailing zeros from the fraction. For example,
// 123456700 ns prints as .1234567, 100 ms prints as .1, and a zero fraction is omitted.
TEST(TimeText, FormatsStoredTime) {
  Time t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 7) + std::chrono::hours(18) +
           std::chrono::minutes(4) + std::chrono::seconds(5);
  EXPECT_EQ(formatTime(t), "2025-03-07T18:04:05Z");
  EXPECT_EQ(formatTime(t + std::chrono::nanoseconds(123456700)), "2025-03-07T18:04:05.1234567Z");
  EXPECT_EQ(formatTime(t + std::chrono::milliseconds(100)), "2025-03-07T18:04:05.1Z");
}

// Offsets are converted to UTC: 12:04:05-06:00 becomes 18:04:05Z, and 00:34:05+05:30 on the 8th
// becomes 19:04:05Z on the 7th. Refused inputs are a space instead of T, a missing zone, February
// 30, a dot with no digits, ten fraction digits, and empty text.
TEST(TimeText, ParsesRFC3339) {
  struct Case {
    const char* text;
    const char* stored;  // nullptr when refused
  } cases[] = {
      {"2025-03-07T18:04:05Z", "2025-03-07T18:04:05Z"},
      {"2025-03-07T18:04:05.5Z", "2025-03-07T18:04:05.5Z"},
      {"2025-03-07T12:04:05.000000001-06:00", "2025-03-07T18:04:05.000000001Z"},
      {"2025-03-08T00:34:05+05:30", "2025-03-07T19:04:05Z"},
      {"2025-03-07 18:04:05Z", nullptr},
      {"2025-03-07T18:04:05", nullptr},
      {"2025-02-30T18:04:05Z", nullptr},
      {"2025-03-07T18:04:05.Z", nullptr},
      {"2025-03-07T18:04:05.1234567890Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parseTime(c.text);
    if (c.stored == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(formatTime(*t), c.stored);
    }
  }
}

// formatDuration picks the largest fitting unit and trims zeros. For example, 1500 µs prints as
// 1.5ms, 90 s as 1m30s, and zero as "0s".
TEST(TimeText, Durations) {
  using namespace std::chrono;
  EXPECT_EQ(formatDuration(microseconds(850)), "850µs");
  EXPECT_EQ(formatDuration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(formatDuration(milliseconds(2003)), "2.003s");
  EXPECT_EQ(formatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(formatDuration(nanoseconds(0)), "0s");
}

// quote always wraps in double quotes, even when needsQuoting is false. A lone backslash needs no
// quoting but is still escaped. Letters such as ñ and ú stay raw. Control characters, the invalid
// byte 0xff, the no-break space and the zero-width space all force quoting and are written as
// escapes.
TEST(Text, QuoteAndNeedsQuoting) {
  struct Case {
    std::string in;
    bool needs;
    std::string quoted;
  } cases[] = {
      {"plain", false, "\"plain\""},
      {"", true, "\"\""},
      {"a b", true, "\"a b\""},
      {"k=v", true, "\"k=v\""},
      {"say \"hi\"", true, "\"say \\\"hi\\\"\""},
      {"back\\slash", false, "\"back\\\\slash\""},
      {"tab\there", true, "\"tab\\there\""},
      {"bell\a", true, "\"bell\\a\""},
      {"esc\x1b", true, "\"esc\\x1b\""},
      {"bad\xff", true, "\"bad\\xff\""},
      {"nbsp\u00a0", true, "\"nbsp\\u00a0\""},
      {"ñandú", false, "\"ñandú\""},
      {"zw\u200b", true, "\"zw\\u200b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needsQuoting(c.in), c.needs) << c.in;
    EXPECT_EQ(quote(c.in), c.quoted) << c.in;
  }
}

// Unicode spaces such as the ideographic and no-break space are trimmed at both ends, while the
// inner space stays. Text made only of spaces trims to empty. Invalid bytes are not space and are
// left untouched.
TEST(Text, TrimRemovesUnicodeSpace) {
  EXPECT_EQ(trimSpace(" \t\u3000abc def\u00a0\n"), "abc def");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xff x \xff"), "\xff x \xff");
}

// parseInt64 accepts an optional sign and decimal digits covering exactly the int64 range, so
// INT64_MAX + 1 is refused. Leading spaces, underscores, exponents and decimal points are all
// rejected.
TEST(Text, ParsesDecimalIntegers) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"2500", 2500}, {"+7", 7}, {"-5", -5}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"25.00", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {" 1", std::nullopt}, {"1_000", std::nullopt}, {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.in), c.want) << c.in;
}

// Mapping works character by character with no expansion, so ß stays ß in upper case. foldCase
// makes texts that differ only in case compare equal. toValidUTF8 replaces the invalid byte with
// the UTF-8 replacement character.
TEST(Text, CaseMappingIsSimpleAndPerCharacter) {
  EXPECT_EQ(toUpper("ñx-straße"), "ÑX-STRAßE");
  EXPECT_EQ(toLower("ÁDMIN"), "ádmin");
  EXPECT_EQ(foldCase("HTTP://Cámara"), foldCase("http://cÁmara"));
  EXPECT_EQ(toValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
}

// The child has its own one-hour timeout, yet the parent's cancel still reaches it. Sleep returns
// false when woken early. Finishing well under the 10-second sleep shows it was woken, not timed
// out.
TEST(ContextTest, CancelReachesChildrenAndWakesSleepers) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(std::chrono::hours(1));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    parent.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(child.Sleep(std::chrono::seconds(10)));
  canceller.join();
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
}

// The 10 ms deadline passes during the sleep. The error text differs from the one produced by an
// explicit cancel.
TEST(ContextTest, DeadlinePasses) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  EXPECT_FALSE(ctx.Sleep(std::chrono::seconds(5)));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

// 12 random bytes give 24 lowercase hex characters. Two calls are expected to differ.
TEST(RandomHex, LengthAndAlphabet) {
  auto hex = randomHex(12);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 24u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*hex, *randomHex(12));
}

}  // namespace
}  // namespace parking
