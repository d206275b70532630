// A camera's event document. Whatever the bytes, the plate found is either
// empty or already in normalised form, and nothing outside the bytes is read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parking/camera.h"
#include "parking/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string plate =
      parking::plateFromXML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parking::NormalizePlate(plate) != plate) __builtin_trap();
  return 0;
}
