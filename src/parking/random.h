#pragma once
#include <cstddef>
#include <string>

#include "parking/errors.h"

namespace parking {

// `bytes` bytes from the operating system's secure random source as 2*bytes
// lower-case hexadecimal characters. A failure of the source is returned as is.
Result<std::string> randomHex(std::size_t bytes);

}  // namespace parking
