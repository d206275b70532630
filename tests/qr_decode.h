#pragma once
// Reads a PNG back and decodes the QR codes in it with a real QR reader.
#include <png.h>
#include <zbar.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace parking::testing {

struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // one byte per pixel, row by row

  unsigned char at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

inline GreyImage readPNG(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    throw std::runtime_error(std::string("png: ") + image.message);
  }
  image.format = PNG_FORMAT_GRAY;
  GreyImage grey{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  grey.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.pixels.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("png: ") + image.message);
  }
  return grey;
}

// The text of every QR code found in the image.
inline std::vector<std::string> decodeQR(const GreyImage& grey) {
  using namespace zbar;  // the C interface, which the C++ header wraps in this namespace
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, grey.width, grey.height);
  zbar_image_set_data(image, grey.pixels.data(), grey.pixels.size(), nullptr);
  std::vector<std::string> found;
  if (zbar_scan_image(scanner, image) > 0) {
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
      found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return found;
}

}  // namespace parking::testing
