/*
 * Fills a buffer from getrandom and spells each byte as two lower-case hex digits, high nibble
 * first; 0xa5 becomes "a5".
 */
#include "parking/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace parking {

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop resumes where it
    // left off.
    ssize_t got = getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("fuente aleatoria: ") + std::strerror(errno));
    }
    filled += std::size_t(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char b : buffer) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

}  // namespace parking
