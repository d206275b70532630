#pragma once
// Media types ("type/subtype; name=value") and an incremental reader of MIME
// multipart streams that splits parts at the boundary as the bytes arrive, so
// a stream that never ends is handled part by part in bounded memory.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parking/errors.h"

namespace parking {

struct MediaType {
  std::string type;                           // "type/subtype", lower-cased
  std::map<std::string, std::string> params;  // names lower-cased, values unquoted
};

// Nothing on a missing '/', an empty type or subtype, a malformed or repeated
// parameter. Quoted values may hold backslash escapes.
std::optional<MediaType> parseMediaType(std::string_view text);

// The header lines of one part, names lower-cased, values trimmed, in order.
class MimeHeaders {
 public:
  void add(std::string name, std::string value);
  // The first value of `name` (compared without regard to case); empty when absent.
  std::string get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Receives the parts of a multipart stream as they are read.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual void partBegin(const MimeHeaders& headers) = 0;
  virtual void partData(std::string_view bytes) = 0;
  virtual void partEnd() = 0;
};

// Parts are separated by lines "--boundary" (the closing one "--boundary--");
// line ends may be CRLF or LF; text before the first boundary is ignored. The
// bytes held at any time are bounded by the header limit plus one fed chunk.
class MultipartReader {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

  MultipartReader(std::string_view boundary, MultipartSink& sink);

  // Consumes the next bytes of the stream, calling the sink for each piece of
  // a part found in them. An error (malformed or over-long part headers) ends
  // the stream: later calls return it again.
  Status feed(std::string_view bytes);

  // True once the closing boundary was read; later bytes are ignored.
  bool finished() const { return state_ == State::Finished; }

 private:
  enum class State { Preamble, Headers, Body, Finished };

  // Each step consumes from buffer_ what it can and returns false when it
  // needs more bytes.
  Result<bool> step();
  bool scanForDelimiter();
  Result<bool> readHeaderLine();
  // After a delimiter candidate at `at`: the bytes it spans, 0 when it is not
  // a delimiter, nothing while more bytes are needed.
  std::optional<std::size_t> delimiterLength(std::size_t at, bool& closing) const;
  // Hands the bytes from pos_ to `end` to the open part (dropped outside one).
  void emit(std::size_t end);

  std::string delimiter_;  // "\n--boundary"
  MultipartSink& sink_;
  State state_ = State::Preamble;
  std::string buffer_;
  std::size_t pos_ = 0;  // bytes of buffer_ already consumed
  std::size_t headerBytes_ = 0;
  MimeHeaders headers_;
  std::optional<Error> failure_;
};

}  // namespace parking
