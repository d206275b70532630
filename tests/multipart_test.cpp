// Media types and the incremental multipart reader.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parking/multipart.h"

namespace parking {
namespace {

// The type and parameter names come out lowercased, and quoted values are unescaped. A trailing
// ";" and a quoted empty value are allowed. Rejected: a missing type or subtype, a parameter
// without ";" before it, a missing or unquoted empty value, an unclosed quote, and the same name
// twice even when the case differs.
TEST(MediaType, Parses) {
  struct Case {
    const char* text;
    std::optional<std::string> type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"multipart/mixed; boundary=boundary", "multipart/mixed", {{"boundary", "boundary"}}},
      {" Multipart/X-Mixed-Replace ; BOUNDARY=\"a b\\\"c\" ;charset=utf-8",
       "multipart/x-mixed-replace",
       {{"boundary", "a b\"c"}, {"charset", "utf-8"}}},
      {"text/plain", "text/plain", {}},
      {"application/xml;", "application/xml", {}},
      {"multipart/mixed; boundary=\"\"", "multipart/mixed", {{"boundary", ""}}},
      {"", std::nullopt, {}},
      {"multipart", std::nullopt, {}},
      {"/mixed", std::nullopt, {}},
      {"multipart/", std::nullopt, {}},
      {"multipart/mixed boundary=x", std::nullopt, {}},
      {"multipart/mixed; boundary", std::nullopt, {}},
      {"multipart/mixed; boundary=", std::nullopt, {}},
      {"multipart/mixed; =x", std::nullopt, {}},
      {"multipart/mixed; boundary=\"open", std::nullopt, {}},
      {"multipart/mixed; boundary=a; Boundary=b", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto media = parseMediaType(c.text);
    if (!c.type) {
      EXPECT_FALSE(media.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(media.has_value()) << c.text;
    EXPECT_EQ(media->type, *c.type) << c.text;
    EXPECT_EQ(media->params, c.params) << c.text;
  }
}

struct Part {
  std::string contentType;
  std::string body;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

// Keeps every part it is given, and how many bytes arrived while a part was open.
class RecordingSink : public MultipartSink {
 public:
  void partBegin(const MimeHeaders& headers) override {
    // A part without a Content-Type header is recorded with "", as the third expected part shows.
    parts.push_back({headers.get("Content-Type"), "", false});
  }
  // Relies on partBegin having opened a part, since it appends to the last one.
  void partData(std::string_view bytes) override {
    parts.back().body.append(bytes);
    received += bytes.size();
  }
  void partEnd() override { parts.back().ended = true; }

  std::vector<Part> parts;
  std::size_t received = 0;
};

TEST(MultipartReader, SplitsPartsWhateverTheChunking) {
  // A "--b1" inside the preamble line is ignored, and Content-Length does not cut the body. A
  // delimiter may have trailing spaces or tabs, header names match whatever their case, and
  // LF-only line ends are accepted. "--b1x" mid-line and the "--b1-" line are not delimiters. The
  // line break before a delimiter belongs to it: part two ends "\n--b1-\n" because only the "\r\n"
  // before "--b1" is removed. After "--b1--" the epilogue, even with a later "--b1", is ignored.
  const std::string stream =
      "preamble --b1 that is ignored\r\n"
      "--b1\r\n"
      "Content-Type: application/xml; charset=UTF-8\r\n"
      "Content-Length: 12\r\n"
      "\r\n"
      "<plate/>\r\n--b\r\n"
      "--b1  \t\r\n"
      "CONTENT-TYPE: image/jpeg\n"
      "\n"
      "\xff\xd8 --b1x\n--b1-\n\r\n"
      "--b1\n"
      "\n"
      "no headers, LF line ends\n"
      "--b1--\r\n"
      "epilogue\r\n--b1\r\n\r\nnot a part\r\n";
  const std::vector<Part> expected = {
      {"application/xml; charset=UTF-8", "<plate/>\r\n--b", true},
      {"image/jpeg", "\xff\xd8 --b1x\n--b1-\n", true},
      {"", "no headers, LF line ends", true},
  };
  // Feeding in 1, 2, 3, 7 bytes or all at once must give the same parts, so a delimiter split
  // across feeds is still found.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            stream.size()}) {
    RecordingSink sink;
    MultipartReader reader("b1", sink);
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, chunk))) << chunk;
    }
    EXPECT_EQ(sink.parts, expected) << "chunk " << chunk;
    EXPECT_TRUE(reader.finished());
  }
}

TEST(MultipartReader, HandsOverEachPartAsSoonAsItsBoundaryArrives) {
  RecordingSink sink;
  MultipartReader reader("frame", sink);
  ASSERT_TRUE(reader.feed("--frame\r\nContent-Type: text/xml\r\n\r\n<plate>A</plate>"));
  ASSERT_EQ(sink.parts.size(), 1u);
  EXPECT_FALSE(sink.parts[0].ended);
  // The part ends only once the full delimiter line has arrived; there is no closing "--frame--"
  // yet, so the reader is not finished.
  ASSERT_TRUE(reader.feed("\r\n--frame\r\n"));
  EXPECT_TRUE(sink.parts[0].ended);
  EXPECT_EQ(sink.parts[0].body, "<plate>A</plate>");
  EXPECT_FALSE(reader.finished());
}

TEST(MultipartReader, PassesAnEndlessPartOnWithoutHoldingIt) {
  RecordingSink sink;
  MultipartReader reader("b", sink);
  ASSERT_TRUE(reader.feed("--b\r\n\r\n"));
  // 160 × 65536 = 10485760 bytes of '-' with no delimiter, so at least 10485752 must have reached
  // partData.
  const std::string chunk(64 * 1024, '-');
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(reader.feed(chunk));
  // All but the few bytes that could still start a boundary have been handed on.
  EXPECT_GE(sink.received, 160 * chunk.size() - 8);
}

TEST(MultipartReader, RefusesBadPartHeaders) {
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"no colon", "--b\r\nContent-Type text/xml\r\n\r\n"},
      {"empty name", "--b\r\n: x\r\n\r\n"},
      {"folded line", "--b\r\nX-A: 1\r\n  2\r\n\r\n"},
      {"endless header line", "--b\r\nX-A: " + std::string(MultipartReader::kMaxHeaderBytes, 'a')},
      {"too many header lines", [] {
         std::string s = "--b\r\n";
         while (s.size() < MultipartReader::kMaxHeaderBytes + 16) s += "X-A: 1\r\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    MultipartReader reader("b", sink);
    // Every bad header section makes feed return false before partBegin is called.
    auto status = reader.feed(c.stream);
    ASSERT_FALSE(status) << c.name;
    // Once failed, the reader refuses later input, even a well-formed part.
    EXPECT_FALSE(reader.feed("\r\n--b\r\n\r\nx\r\n--b--"));
    EXPECT_TRUE(sink.parts.empty()) << c.name;
  }
}

}  // namespace
}  // namespace parking
