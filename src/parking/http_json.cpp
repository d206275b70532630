// The JSON writer of every answer and the body decoder of every request.
#include <nlohmann/json.hpp>

#include <optional>

#include "parking/http.h"
#include "parking/text.h"

namespace parking {

namespace {

constexpr std::size_t kMaxJSONBody = 1 << 20;

// A copy of `value` whose texts (keys included) hold valid UTF-8, each
// invalid byte replaced by U+FFFD.
Json withValidUTF8(const Json& value) {
  if (value.is_string()) return toValidUTF8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(withValidUTF8(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[toValidUTF8(key)] = withValidUTF8(item);
    return out;
  }
  return value;
}

// The text of `value` as the console and browsers expect it: the characters
// that could end an HTML script or a JavaScript line are escaped.
std::string encodeJSON(const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::type_error&) {
    text = withValidUTF8(value).dump();
  }
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

// Reads the body whole when it is no larger than kMaxJSONBody; nothing when
// it is larger (refused from its declared length before reading when there is
// one) or cannot be read.
std::optional<std::string> readJSONBody(Request& r) {
  auto declared = parseInt64(r.header("Content-Length"));
  if ((declared && *declared > int64_t(kMaxJSONBody)) || !r.readBody) return std::nullopt;
  std::string body;
  bool complete = r.readBody([&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxJSONBody) return false;
    body.append(piece);
    return true;
  });
  if (!complete) return std::nullopt;
  return body;
}

// Fills the bound fields from the first JSON value of a body, which must be
// an object (or null, which changes nothing). Callbacks return false to stop
// the parse at the first value that does not fit.
class FieldDecoder {
 public:
  explicit FieldDecoder(std::span<const JsonTarget> targets) : targets_(targets) {}

  bool null() { return depth_ <= 1; }
  bool boolean(bool value) { return assign(value); }
  bool number_integer(Json::number_integer_t value) { return assign(int64_t(value)); }
  bool number_unsigned(Json::number_unsigned_t value) {
    return value <= Json::number_unsigned_t(INT64_MAX) && assign(int64_t(value));
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return false; }
  bool string(Json::string_t& value) { return assign(std::move(value)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return depth_++ == 0; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool key(Json::string_t& name) {
    current_ = find(name);
    return current_ != nullptr;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Exact name first, then without regard to letter case.
  const JsonTarget* find(const std::string& name) const {
    for (const JsonTarget& target : targets_) {
      if (target.key == name) return &target;
    }
    std::string folded = foldCase(name);
    for (const JsonTarget& target : targets_) {
      if (foldCase(target.key) == folded) return &target;
    }
    return nullptr;
  }

  template <class Value>
  bool assign(Value value) {
    if (depth_ != 1 || current_ == nullptr) return false;
    auto* field = std::get_if<Value*>(&current_->field);
    if (field == nullptr) return false;
    **field = std::move(value);
    return true;
  }

  std::span<const JsonTarget> targets_;
  int depth_ = 0;
  const JsonTarget* current_ = nullptr;
};

bool decodeFields(const std::string& body, std::span<const JsonTarget> targets) {
  FieldDecoder decoder(targets);
  try {
    return Json::sax_parse(toValidUTF8(body), &decoder, Json::input_format_t::json,
                           /*strict=*/false);
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

void writeJSON(Response& w, int status, const Json& value) {
  w.status = status;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = encodeJSON(value);
}

bool decodeJSONInto(Request& r, Response& w, std::span<const JsonTarget> targets) {
  auto body = readJSONBody(r);
  if (body && decodeFields(*body, targets)) return true;
  writeError(w, 400, "Solicitud JSON invalida");
  return false;
}

}  // namespace parking
