/*
 * Streams an XML document through expat and keeps the text of the first plate element. The
 * callbacks share a Search. onStart counts depth and records the depth of the first match, and
 * onText collects character data only at exactly that depth. onEnd takes the text and stops the
 * parser when that element closes. An entity declaration also stops the parser, and because the
 * plate is set only when its element ends, a stopped or broken parse yields nothing unless the
 * plate was already found.
 */
#include "parking/plate_xml.h"

#include <expat.h>

#include <algorithm>
#include <memory>

#include "parking/text.h"

namespace parking {
namespace {

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

bool isPlateElement(std::string_view name) {
  // "prefix:local" names the local part; a name without both sides stays whole.
  if (auto colon = name.find(':');
      colon != std::string_view::npos && colon > 0 && colon + 1 < name.size()) {
    name.remove_prefix(colon + 1);
  }
  std::string local = toLower(name);
  return local == "licenseplate" || local == "platenumber" || local == "plate";
}

struct Search {
  XML_Parser parser = nullptr;
  int depth = 0;
  int plateDepth = 0;  // depth of the matching element while inside it, else 0
  std::string text;
  std::optional<std::string> plate;
};

void onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& s = *static_cast<Search*>(data);
  ++s.depth;
  // Only the first match is recorded; a matching element nested inside it starts nothing new.
  if (s.plateDepth == 0 && isPlateElement(name)) s.plateDepth = s.depth;
}

void onEnd(void* data, const XML_Char*) {
  auto& s = *static_cast<Search*>(data);
  // plateDepth is 0 before a match and depth is at least 1 inside any element, so this holds only
  // as the matching element closes.
  if (s.depth == s.plateDepth) {
    s.plate = std::move(s.text);
    XML_StopParser(s.parser, XML_FALSE);
  }
  --s.depth;
}

void onText(void* data, const XML_Char* text, int length) {
  auto& s = *static_cast<Search*>(data);
  if (s.plateDepth != 0 && s.depth == s.plateDepth) s.text.append(text, length);
}

void onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                         const XML_Char*, const XML_Char*, const XML_Char*,
                         const XML_Char*) {
  XML_StopParser(static_cast<Search*>(data)->parser, XML_FALSE);
}

}  // namespace

std::optional<std::string> plateElementText(std::string_view xml) {
  // A declaration preceded by a line break is still read, as devices send it.
  xml.remove_prefix(std::min(xml.find_first_not_of(" \t\r\n"), xml.size()));

  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
  if (!parser) return std::nullopt;
  Search search;
  search.parser = parser.get();
  XML_SetUserData(parser.get(), &search);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // Input goes in pieces of at most 1 MiB so each length fits expat's int. The last piece is
  // marked final, and a stop or error ends the loop with whatever plate was found.
  constexpr std::size_t kChunk = 1 << 20;
  do {
    std::size_t n = std::min(xml.size(), kChunk);
    bool last = n == xml.size();
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(n), last) != XML_STATUS_OK) break;
    xml.remove_prefix(n);
  } while (!xml.empty());
  return search.plate;
}

}  // namespace parking
