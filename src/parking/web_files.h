#pragma once
// The console's files (index.html, app.js, app.css), compiled into the executable.
#include <map>
#include <string>
#include <string_view>

namespace parking {

// File name (without folder) -> content.
const std::map<std::string, std::string_view, std::less<>>& webFiles();

}  // namespace parking
