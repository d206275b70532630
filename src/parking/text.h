#pragma once
// Text rules shared by every unit: Unicode trimming, quoted text, decimal
// integers, and Unicode simple case mapping and folding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parking {

// True for the Unicode white space characters (space, \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view text);

// Double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v, other
// control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, each byte
// of invalid UTF-8 as \xNN; printable characters (non-ASCII too) as they are.
std::string quote(std::string_view text);

// True when `text` must be quoted as a log value: empty, or holding a blank,
// '=', '"', a control or non-printable character, Unicode space or invalid UTF-8.
bool needsQuoting(std::string_view text);

// An optional '+' or '-' then one or more ASCII digits, within int64 range.
std::optional<int64_t> parseInt64(std::string_view text);

// Unicode simple case mapping / folding, character by character (ICU).
// Invalid UTF-8 bytes are kept as they are.
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);
std::string foldCase(std::string_view text);

// Decodes one UTF-8 character at `pos`, advancing it. Returns nothing for an
// invalid byte (and advances by one byte).
std::optional<char32_t> decodeUTF8(std::string_view text, std::size_t& pos);
void appendUTF8(std::string& out, char32_t c);

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string toValidUTF8(std::string_view text);

}  // namespace parking
