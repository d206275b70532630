// A camera's alert-stream answer: the input's first line is its Content-Type,
// the rest its body. A multipart type with a boundary is read once whole and
// once in pieces of varying size; both readings must hand out the same parts
// and end the same way, since the network decides where the pieces fall.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parking/multipart.h"

namespace {

using parking::MimeHeaders;

struct Part {
  std::string contentType;
  std::string body;
  bool ended = false;

  bool operator==(const Part&) const = default;
};

class Recorder : public parking::MultipartSink {
 public:
  void partBegin(const MimeHeaders& headers) override {
    parts.push_back({headers.get("content-type"), {}, false});
  }
  void partData(std::string_view bytes) override { current().body.append(bytes); }
  void partEnd() override { current().ended = true; }

  std::vector<Part> parts;

 private:
  // Data or an end outside an open part is a fault of the reader.
  Part& current() {
    if (parts.empty() || parts.back().ended) __builtin_trap();
    return parts.back();
  }
};

struct Reading {
  std::vector<Part> parts;
  bool failed = false;
  bool finished = false;

  bool operator==(const Reading&) const = default;
};

// Piece sizes from 1 to 64 bytes, drawn from a generator seeded by the input.
Reading read(std::string_view boundary, std::string_view body, uint32_t seed) {
  Recorder recorder;
  parking::MultipartReader reader(boundary, recorder);
  Reading reading;
  while (!body.empty() && !reader.finished()) {
    std::size_t size = body.size();
    if (seed != 0) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      size = std::min<std::size_t>(size, 1 + seed % 64);
    }
    if (!reader.feed(body.substr(0, size))) {
      reading.failed = true;
      break;
    }
    body.remove_prefix(size);
  }
  reading.parts = std::move(recorder.parts);
  reading.finished = reader.finished();
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lineEnd = input.find('\n');
  if (lineEnd == std::string_view::npos) return 0;
  auto media = parking::parseMediaType(input.substr(0, lineEnd));
  if (!media || !media->type.starts_with("multipart/")) return 0;
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) return 0;

  const std::string_view body = input.substr(lineEnd + 1);
  const Reading whole = read(boundary->second, body, 0);
  const Reading pieces = read(boundary->second, body, uint32_t(size) * 2654435761u | 1u);
  if (!(whole == pieces)) __builtin_trap();
  return 0;
}
