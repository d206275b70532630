/*
 * Parses media-type strings and splits multipart streams incrementally. feed appends bytes to
 * buffer_ and runs step until a step reports that it needs more bytes. In the preamble and in a
 * body, scanForDelimiter finds "\n--boundary", passes the bytes before it to emit and checks what
 * follows with delimiterLength. In the headers, readHeaderLine adds one line at a time to headers_
 * until a blank line opens the part. pos_ marks consumed bytes, which are trimmed after each feed;
 * the first error is stored and returned again.
 */
#include "parking/multipart.h"

#include <algorithm>
#include <cstring>

#include "parking/text.h"

namespace parking {
namespace {

// Blanks allowed between a boundary and its line end.
constexpr std::size_t kMaxBoundaryPadding = 64;

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Token characters are printable ASCII other than space and the listed separators; bytes from
  // 0x7f up are excluded.
  return u > 0x20 && u < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void skipSpace(std::string_view& text) {
  while (!text.empty() && std::strchr(" \t\r\n\v\f", text.front()) != nullptr) {
    text.remove_prefix(1);
  }
}

std::string consumeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  std::string token(text.substr(0, n));
  text.remove_prefix(n);
  return token;
}

// A quoted string (starting at the opening quote) with backslash escapes.
std::optional<std::string> consumeQuoted(std::string_view& text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // A backslash takes the next byte literally; a backslash as the last byte leaves the string
    // unclosed.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  // Without a closing quote the text is left unconsumed and the caller rejects the whole media
  // type.
  return std::nullopt;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
  std::string_view rest = text;
  skipSpace(rest);
  std::string type = consumeToken(rest);
  // Example: "text/plain" passes here, while "text" alone fails because nothing follows the type.
  if (type.empty() || rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  std::string subtype = consumeToken(rest);
  if (subtype.empty()) return std::nullopt;

  MediaType media{asciiLower(type + "/" + subtype), {}};
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) return media;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) return media;  // a trailing ';'
    std::string name = asciiLower(consumeToken(rest));
    skipSpace(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    skipSpace(rest);
    std::optional<std::string> value;
    if (!rest.empty() && rest.front() == '"') {
      value = consumeQuoted(rest);
    } else if (std::string token = consumeToken(rest); !token.empty()) {
      value = std::move(token);
    }
    // emplace reports false for a name already present, so "a=1; A=2" (names lower-cased first)
    // rejects the whole media type.
    if (!value || !media.params.emplace(std::move(name), std::move(*value)).second) {
      return std::nullopt;
    }
  }
}

void MimeHeaders::add(std::string name, std::string value) {
  // Names are lower-cased on entry, so get only has to lower-case the wanted name once.
  fields_.emplace_back(asciiLower(name), std::move(value));
}

std::string MimeHeaders::get(std::string_view name) const {
  std::string wanted = asciiLower(name);
  for (const auto& [field, value] : fields_) {
    if (field == wanted) return value;
  }
  return {};
}

MultipartReader::MultipartReader(std::string_view boundary, MultipartSink& sink)
    : delimiter_("\n--" + std::string(boundary)),
      sink_(sink),
      // The stream's first line counts as the start of a line.
      buffer_("\n") {}

Status MultipartReader::feed(std::string_view bytes) {
  // A failed reader stays failed: the stored error is returned and the new bytes are dropped.
  if (failure_) return Fail(*failure_);
  if (state_ == State::Finished) return {};
  buffer_.append(bytes);
  for (;;) {
    auto progressed = step();
    if (!progressed) {
      failure_ = progressed.error();
      buffer_.clear();
      return Fail(*failure_);
    }
    if (!*progressed) break;
  }
  // Consumed bytes are removed only after the loop, because every step indexes buffer_ by
  // position.
  buffer_.erase(0, pos_);
  pos_ = 0;
  return {};
}

Result<bool> MultipartReader::step() {
  switch (state_) {
    case State::Preamble:
    case State::Body:
      return scanForDelimiter();
    case State::Headers:
      return readHeaderLine();
    case State::Finished:
      break;
  }
  return false;
}

// Example with boundary "b" (delimiter "\n--b") at 0: "\n--b\r\nX" gives length 6, "\n--b--" gives
// length 6 with closing set, and "\n--bx" gives 0.
std::optional<std::size_t> MultipartReader::delimiterLength(std::size_t at, bool& closing) const {
  std::size_t i = at + delimiter_.size();
  // A '-' right after the boundary needs the byte after it: "--" closes the stream, anything else
  // is not a delimiter.
  if (i < buffer_.size() && buffer_[i] == '-') {
    if (i + 1 >= buffer_.size()) return std::nullopt;
    closing = buffer_[i + 1] == '-';
    return closing ? i + 2 - at : 0;
  }
  std::size_t padEnd = i;
  while (padEnd < buffer_.size() && isBlank(buffer_[padEnd])) ++padEnd;
  // More than 64 blanks count as ordinary data instead of waiting for a line end.
  if (padEnd - i > kMaxBoundaryPadding) return 0;
  if (padEnd >= buffer_.size()) return std::nullopt;
  if (buffer_[padEnd] == '\n') return padEnd + 1 - at;
  if (buffer_[padEnd] != '\r') return 0;
  if (padEnd + 1 >= buffer_.size()) return std::nullopt;
  return buffer_[padEnd + 1] == '\n' ? padEnd + 2 - at : 0;
}

void MultipartReader::emit(std::size_t end) {
  if (end <= pos_) return;
  // Preamble bytes advance pos_ without reaching the sink.
  if (state_ == State::Body) {
    sink_.partData(std::string_view(buffer_).substr(pos_, end - pos_));
  }
  pos_ = end;
}

bool MultipartReader::scanForDelimiter() {
  std::size_t at = buffer_.find(delimiter_, pos_);
  // Example: with delimiter "\n--b" and unconsumed "data\n-", only "da" is emitted and "ta\n-"
  // waits for more bytes.
  if (at == std::string::npos) {
    // Keep what could still become a delimiter, with the '\r' before it.
    if (buffer_.size() > delimiter_.size()) emit(buffer_.size() - delimiter_.size());
    return false;
  }
  // The line end before the boundary belongs to the delimiter.
  std::size_t dataEnd = at > pos_ && buffer_[at - 1] == '\r' ? at - 1 : at;
  bool closing = false;
  auto length = delimiterLength(at, closing);
  // The bytes after the boundary have not arrived: the data before it is handed on and the
  // candidate is checked again on the next feed.
  if (!length) {
    emit(dataEnd);
    return false;
  }
  // Not a delimiter: its leading '\n' is data, and scanning resumes just after it.
  if (*length == 0) {
    emit(at + 1);
    return true;
  }
  emit(dataEnd);
  // A delimiter reached from the preamble opens no part, so partEnd follows only a partBegin.
  if (state_ == State::Body) sink_.partEnd();
  pos_ = at + *length;
  state_ = closing ? State::Finished : State::Headers;
  headers_ = MimeHeaders();
  headerBytes_ = 0;
  // The closing delimiter returns false so feed stops; later feeds return at once.
  return !closing;
}

Result<bool> MultipartReader::readHeaderLine() {
  std::size_t end = buffer_.find('\n', pos_);
  // taken counts this line, or everything left when its end has not arrived yet, so an endless
  // header line fails the limit instead of growing the buffer.
  std::size_t taken = (end == std::string::npos ? buffer_.size() : end + 1) - pos_;
  if (headerBytes_ + taken > kMaxHeaderBytes) {
    return Fail("cabeceras de parte multipart demasiado largas");
  }
  if (end == std::string::npos) return false;
  std::string_view line = std::string_view(buffer_).substr(pos_, end - pos_);
  // Both CRLF and bare LF end a header line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  headerBytes_ += taken;
  pos_ = end + 1;

  // The blank line ends the headers, and the part opens with the headers gathered so far.
  if (line.empty()) {
    state_ = State::Body;
    sink_.partBegin(headers_);
    return true;
  }
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::ranges::all_of(name, isTokenChar)) {
    return Fail("cabecera de parte multipart mal formada: " + quote(line));
  }
  // Repeated names are all kept, in order, and get returns the first.
  headers_.add(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  return true;
}

}  // namespace parking
