#pragma once
// Finds the licence plate in a camera's event document.
#include <optional>
#include <string>
#include <string_view>

namespace parking {

// The own character data (text of nested elements excluded) of the first
// element, in document order, whose local name is "licenseplate",
// "platenumber" or "plate" in any letter case, whatever its namespace prefix.
// Nothing when no such element ends before the document does or breaks.
// Documents that declare entities are refused, so nothing outside the bytes
// is read and no expansion can grow without bound.
std::optional<std::string> plateElementText(std::string_view xml);

}  // namespace parking
