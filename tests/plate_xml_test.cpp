// Plate extraction from camera event documents.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "parking/plate_xml.h"

namespace parking {
namespace {

// Names match on their local part whatever the prefix or namespace, without regard to case:
// licensePlate, PlateNumber, PLATE and plate count, while plates, licensePlateColor and Placa do
// not. Only the first plate element is read, even an empty one, and text after it may be
// malformed. An unclosed or mismatched plate element, or an entity XML does not predefine such as
// nbsp, gives nullopt. CDATA and character references are resolved, and the Latin-1 byte under an
// ISO-8859-1 declaration comes back as its two UTF-8 bytes.
TEST(PlateElementText, FindsTheFirstPlateElement) {
  struct Case {
    const char* xml;
    std::optional<std::string> text;
  } cases[] = {
      {"<EventNotificationAlert><ANPR><licensePlate>ABC123</licensePlate></ANPR>"
       "</EventNotificationAlert>",
       "ABC123"},
      {"<a xmlns:x=\"urn:x\"><x:PlateNumber>X1</x:PlateNumber></a>", "X1"},
      {"<a xmlns=\"urn:d\"><PLATE>D2</PLATE></a>", "D2"},
      {"<ns:plate>unbound prefix</ns:plate>", "unbound prefix"},
      {"<r><plates>NO</plates><licensePlateColor>NO</licensePlateColor><plate>YES</plate></r>",
       "YES"},
      {"<r><plate>FIRST</plate><licensePlate>SECOND</licensePlate></r>", "FIRST"},
      // Only the element's own text; its children (even plate elements) are not read.
      {"<r><plate>AB<sub>ZZ</sub>C<plateNumber>IN</plateNumber></plate></r>", "ABC"},
      {"<plate><![CDATA[A&B]]>&amp;1&#x41;</plate>", "A&B&1A"},
      {"<r><plate/><plate>LATER</plate></r>", ""},
      {"\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><plate> ab 1 </plate></r>",
       " ab 1 "},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plate>\xd1X1</plate>", "\xc3\x91X1"},
      {"<!DOCTYPE r><r><plate>X</plate></r>", "X"},
      {"<r><plate>AB</plate><<<garbage", "AB"},
      {"<r><Placa>X</Placa></r>", std::nullopt},
      {"<r><plate>AB", std::nullopt},
      {"<r><plate>AB</r>", std::nullopt},
      {"<r><plate>&nbsp;</plate></r>", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe\x00garbage", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the document names the failing case in the message.
    EXPECT_EQ(plateElementText(c.xml), c.text) << c.xml;
  }
}

TEST(PlateElementText, RefusesDocumentsThatDeclareEntities) {
  // Each entity repeats the one before it ten times: a is 10 characters, b 100, and g would come
  // to 10^7.
  std::string laughs =
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
      "<r><plate>&g;</plate></r>";
  EXPECT_EQ(plateElementText(laughs), std::nullopt);
  // An external entity that names a local file, refused even though the document is otherwise
  // plain.
  EXPECT_EQ(plateElementText("<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
                             "<r><plate>&e;</plate></r>"),
            std::nullopt);
  // A parameter entity used inside the DTD; the document is refused even though its plate text is
  // a plain X.
  EXPECT_EQ(plateElementText("<!DOCTYPE r [<!ENTITY % p SYSTEM \"file:///etc/hostname\">%p;]>"
                             "<r><plate>X</plate></r>"),
            std::nullopt);
}

TEST(PlateElementText, ReadsLargeAndDeepDocuments) {
  std::string deep;
  // 10000 elements that are never closed: depth does not stop the reading, and the ancestors of
  // the plate need no end tags.
  for (int i = 0; i < 10000; ++i) deep += "<d>";
  EXPECT_EQ(plateElementText(deep + "<plate>DEEP</plate>"), "DEEP");

  // 3 << 20 is 3,145,728 bytes of padding before the plate.
  std::string large = "<r><pad>" + std::string(3 << 20, 'x') + "</pad><plate>FAR</plate></r>";
  EXPECT_EQ(plateElementText(large), "FAR");
}

}  // namespace
}  // namespace parking
