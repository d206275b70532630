#pragma once
// File-system helpers shared by the units that keep files beside the database.
#include <filesystem>

#include "parking/errors.h"

namespace parking {

// Creates `dir` and its missing parents as rwxr-xr-x (less the umask); an
// existing folder is fine.
Status makeDirectories(const std::filesystem::path& dir);

}  // namespace parking
