// The ticket's QR code as a PNG image, read back by a real QR reader.
#include <gtest/gtest.h>

#include <string>

#include "parking/qr_image.h"
#include "qr_decode.h"

namespace parking {
namespace {

using testing::decodeQR;
using testing::GreyImage;
using testing::readPNG;

struct DarkBox {
  int left = -1, top = -1, right = -1, bottom = -1;
};

DarkBox darkBox(const GreyImage& image) {
  DarkBox box;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y) >= 128) continue;
      if (box.left < 0 || x < box.left) box.left = x;
      if (box.top < 0) box.top = y;
      box.right = std::max(box.right, x);
      box.bottom = y;
    }
  }
  return box;
}

const std::string kTicketPayload =
    "PARKING:" + std::string("0123456789abcdef0123456789abcdef01234567");

TEST(QRImage, TicketPayloadReadsBackFromA320PixelSquare) {
  auto png = qrCodePNG(kTicketPayload);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  GreyImage image = readPNG(*png);
  EXPECT_EQ(image.width, 320);
  EXPECT_EQ(image.height, 320);
  EXPECT_EQ(decodeQR(image), std::vector<std::string>{kTicketPayload});
}

// 48 bytes take a 33-module symbol at level M (29 at L, 41 at Q); with the
// 4-module quiet zone on each side the symbol spans 33/41 of the image.
TEST(QRImage, LevelMSymbolWithItsQuietZoneFillsTheImage) {
  GreyImage image = readPNG(*qrCodePNG(kTicketPayload));
  DarkBox box = darkBox(image);
  const double module = 320.0 / 41;
  EXPECT_NEAR(box.left, 4 * module, 1.0);
  EXPECT_NEAR(box.top, 4 * module, 1.0);
  EXPECT_NEAR(box.right + 1, 320 - 4 * module, 1.0);
  EXPECT_NEAR(box.bottom + 1, 320 - 4 * module, 1.0);
  for (int i = 0; i < 320; ++i) {
    ASSERT_EQ(image.at(i, 0), 255);
    ASSERT_EQ(image.at(0, i), 255);
  }
}

TEST(QRImage, LongPayloadStillReadsBackAtTheSameSize) {
  std::string payload(900, 'x');
  GreyImage image = readPNG(*qrCodePNG(payload));
  EXPECT_EQ(image.width, 320);
  EXPECT_EQ(decodeQR(image), std::vector<std::string>{payload});
}

TEST(QRImage, PayloadBeyondTheLargestSymbolFails) {
  auto png = qrCodePNG(std::string(2400, 'x'));
  ASSERT_FALSE(png.has_value());
  EXPECT_TRUE(png.error().message().starts_with("qr: ")) << png.error().message();
}

}  // namespace
}  // namespace parking
