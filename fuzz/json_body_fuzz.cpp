// A request body read into an input record through its field table (a text,
// an integer and a boolean field). Whatever the bytes: either the record is
// filled and nothing is answered, or the answer is exactly the 400 of a bad
// body; and every text taken from the body is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parking/http.h"
#include "parking/text.h"

namespace {

struct Input {
  std::string Name;
  int64_t Count = 0;
  bool Enabled = false;
};

constexpr parking::JsonField<Input> kFields[] = {
    {"name", &Input::Name},
    {"count", &Input::Count},
    {"enabled", &Input::Enabled},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  parking::Request r;
  r.method = "POST";
  r.readBody = [&](const parking::BodySink& sink) { return sink(body); };
  parking::Response w;
  Input input;
  if (parking::decodeJSON(r, w, input, kFields)) {
    if (w.status != 200 || !w.body.empty()) __builtin_trap();
    if (parking::toValidUTF8(input.Name) != input.Name) __builtin_trap();
  } else if (w.status != 400 || w.body != "{\"error\":\"Solicitud JSON invalida\"}\n") {
    __builtin_trap();
  }
  return 0;
}
