#include "parking/qr_image.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace parking {

namespace {

// Light modules around the symbol that readers need to find it.
constexpr int kQuietZoneModules = 4;
constexpr unsigned char kDark = 0;
constexpr unsigned char kLight = 255;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One grey byte per pixel, row by row: module (mx, my) of the symbol with its
// quiet zone covers the pixels whose coordinates scale down to it.
std::vector<unsigned char> rasterize(const QRcode& code) {
  const int modules = code.width + 2 * kQuietZoneModules;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kQRImageSide) * kQRImageSide, kLight);
  for (int y = 0; y < kQRImageSide; ++y) {
    const int my = y * modules / kQRImageSide - kQuietZoneModules;
    if (my < 0 || my >= code.width) continue;
    for (int x = 0; x < kQRImageSide; ++x) {
      const int mx = x * modules / kQRImageSide - kQuietZoneModules;
      if (mx < 0 || mx >= code.width) continue;
      // Bit 0 of each module byte is set for a dark module.
      if ((code.data[my * code.width + mx] & 1) != 0) {
        pixels[static_cast<std::size_t>(y) * kQRImageSide + x] = kDark;
      }
    }
  }
  return pixels;
}

Result<std::string> encodeGreyPNG(const std::vector<unsigned char>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kQRImageSide;
  image.height = kQRImageSide;
  image.format = PNG_FORMAT_GRAY;
  auto failure = [&image] {
    std::string message = std::string("png: ") + image.message;
    png_image_free(&image);
    return Fail(message);
  };
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr)) {
    return failure();
  }
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return failure();
  }
  png.resize(size);
  return png;
}

}  // namespace

Result<std::string> qrCodePNG(std::string_view payload) {
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(payload.size()),
                        reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
  if (!code) return Fail(std::string("qr: ") + std::strerror(errno));
  return encodeGreyPNG(rasterize(*code));
}

}  // namespace parking
