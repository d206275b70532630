/*
 * Every text routine here walks UTF-8 with decodeUTF8, which advances past one well-formed
 * character or past a single rejected byte, so each loop always makes progress. trimSpace,
 * needsQuoting and quote classify decoded characters with isUnicodeSpace and the ICU-based
 * isPrintable. mapChars rebuilds text through an ICU case function and appendUTF8, copying
 * rejected bytes unchanged. toValidUTF8 replaces each rejected byte with U+FFFD. parseInt64 reads
 * raw ASCII bytes without decoding.
 */
#include "parking/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace parking {

// pos must be below text.size(), because the lead byte is read unchecked; every caller loops while
// pos < size. On any rejection pos moves by exactly one byte, so the next byte is tried as a lead.
std::optional<char32_t> decodeUTF8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t length;
  char32_t c;
  char32_t minimum;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, and stray continuation bytes 0x80 to 0xBF, fall
  // through to the rejecting branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. For example, E0 80 80 decodes to
  // 0, which is below 0x800, and ED A0 80 decodes to the surrogate 0xD800.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return c;
}

// Does no validation; c must be a valid scalar value. For example, U+00F1 gives 0xC0|3 and
// 0x80|0x31, that is C3 B1.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space.
bool isPrintable(char32_t c) {
  // Only the ASCII space among separators counts. Controls, format characters, private use,
  // unassigned code points and other spaces such as U+00A0 are not printable.
  if (c == ' ') return true;
  switch (u_charType(UChar32(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The output may differ in byte length from the input, so the reserve is only a hint.
template <class Map>
std::string mapChars(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    auto c = decodeUTF8(text, pos);
    if (c) {
      appendUTF8(out, char32_t(map(UChar32(*c))));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    auto c = decodeUTF8(text, pos);
    // An invalid byte counts as non-space, so trimming stops at it and keeps it.
    if (!c || !isUnicodeSpace(*c)) break;
    begin = pos;
  }
  // Starting end at begin makes all-space text yield an empty string.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    auto c = decodeUTF8(text, pos);
    // end moves to just after each non-space character. For example, "  ab " plus U+3000 gives
    // begin 2 and end 4, so the result is "ab".
    if (!c || !isUnicodeSpace(*c)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    auto c = decodeUTF8(text, pos);
    if (!c) {
      // The rejected byte itself is escaped, and decoding resumes at the next byte.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(*c)) {
      out.append(text.substr(start, pos - start));
    } else if (*c < 0x80) {
      out += fmt::format("\\x{:02x}", unsigned(*c));
    } else if (*c < 0x10000) {
      out += fmt::format("\\u{:04x}", unsigned(*c));
    } else {
      out += fmt::format("\\U{:08x}", unsigned(*c));
    }
  }
  out += '"';
  return out;
}

bool needsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decodeUTF8(text, pos);
    if (!c) return true;
    if (*c == ' ' || *c == '=' || *c == '"') return true;
    // A backslash is escaped by quote but does not by itself force quoting.
    if (*c == '\\') continue;
    if (isUnicodeSpace(*c) || !isPrintable(*c)) return true;
  }
  return false;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Empty text, or a sign with no digits, is rejected. Blanks are not skipped, and leading zeros
  // are accepted.
  if (pos == text.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Integer division truncates toward zero, so this keeps value*10 - digit at or above
    // INT64_MIN. For example, with value -922337203685477580, digit 8 reaches INT64_MIN, while
    // digit 9 gives a bound of -922337203685477579 and is rejected.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" reaches INT64_MIN here but has no positive counterpart, so it is
    // rejected.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Simple mapping works one code point at a time, so "ß" stays "ß" in toUpper.
std::string toUpper(std::string_view text) { return mapChars(text, u_toupper); }
std::string toLower(std::string_view text) { return mapChars(text, u_tolower); }
std::string foldCase(std::string_view text) {
  return mapChars(text, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    if (decodeUTF8(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      // One U+FFFD is emitted per rejected byte. For example, "a" followed by a lone C3 becomes
      // "a" plus U+FFFD.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace parking
