/*
 * Creates a folder path one component at a time, accepting any component that already exists as a
 * directory.
 */
#include "parking/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "parking/text.h"

namespace parking {

Status makeDirectories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    // errno is saved before is_directory can overwrite it; a file in the way reports ENOTDIR
    // rather than EEXIST.
    int failure = errno;
    std::error_code ignored;
    if (std::filesystem::is_directory(partial, ignored)) continue;
    if (failure == EEXIST) failure = ENOTDIR;
    return Fail(fmt::format("no se pudo crear la carpeta {}: {}", quote(partial.string()),
                            std::generic_category().message(failure)));
  }
  return {};
}

}  // namespace parking
