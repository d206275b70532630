#pragma once
// Draws a ticket's QR code as the PNG image the console shows.
#include <string>
#include <string_view>

#include "parking/errors.h"

namespace parking {

// Width and height of the image in pixels.
inline constexpr int kQRImageSide = 320;

// `payload` as a QR code of error-correction level M, dark modules on a light
// background, quiet zone included, the whole symbol scaled to a square
// kQRImageSide-pixel grey-scale PNG. Fails when the payload does not fit a symbol.
Result<std::string> qrCodePNG(std::string_view payload);

}  // namespace parking
