// Story images to small PNGs: the format from the signature, the limits from
// the header, the size after shrinking, area averaging, and the layout kept.
#include "thumbs/render.hpp"

#include <png.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "thumbs/images.hpp"

namespace tarn::thumbs {
namespace {

using namespace fixtures;

TEST(RenderThumbnailPng, AnswersASmallPngOfTheDecodedLayout) {
  struct Row {
    std::string name;
    std::string bytes;
    std::uint32_t width, height;
    int channels, bit_depth;
  };
  // The longer side shrinks to 480 and the other side keeps the ratio: 1000 × 500 becomes 480 ×
  // 240, and 500 × 1000 becomes 240 × 480.
  const std::vector<Row> rows = {
      {"a 1000 x 500 JPEG", jpeg_of(1000, 500), 480, 240, 3, 8},
      {"480 x 100 keeps its size", png_of(solid(480, 100, 4)), 480, 100, 4, 8},
      {"4096 x 1", png_of(solid(4096, 1, 3)), 480, 1, 3, 8},
      {"1 x 4096", png_of(solid(1, 4096, 1)), 1, 480, 1, 8},
      {"a side rounded half up: 960 x 3 to 480 x 2 (1.5)", png_of(solid(960, 3, 3)), 480, 2, 3, 8},
      {"16-bit grey and alpha stays 16-bit", png_of(solid(600, 600, 2, 16)), 480, 480, 2, 16},
      {"a GIF becomes RGBA", gif_of(800, 400), 480, 240, 4, 8},
      {"a WebP without alpha is RGB", webp_of(500, 1000), 240, 480, 3, 8},
  };
  for (const Row& row : rows) {
    auto png = render_thumbnail_png(row.bytes);
    // An ASSERT stops at the first failing row and prints the renderer's error.
    ASSERT_TRUE(png.ok()) << row.name << ": " << png.error();
    EXPECT_EQ(sniff_image_format(*png), ImageFormat::png) << row.name;
    auto back = decode_image(*png);
    ASSERT_TRUE(back.ok()) << row.name;
    EXPECT_EQ(back->width, row.width) << row.name;
    EXPECT_EQ(back->height, row.height) << row.name;
    EXPECT_EQ(back->channels, row.channels) << row.name;
    EXPECT_EQ(back->bit_depth, row.bit_depth) << row.name;
  }
}

TEST(RenderThumbnailPng, RefusesWhatIsNoSupportedImage) {
  struct Row {
    std::string name;
    std::string bytes;
  };
  std::string cut = png_of(solid(64, 64, 3));
  // Half the bytes of a 64 × 64 PNG, so the header is whole but the pixel data is not.
  cut.resize(cut.size() / 2);
  // Every refusal, whether for the format, the side limit of 4096, truncation or empty input,
  // carries the same sentence.
  const std::vector<Row> rows = {
      {"BMP bytes", bmp_bytes()},
      {"a PNG of 4097 x 1", png_of(solid(4097, 1, 3))},
      {"a PNG of 1 x 4097", png_of(solid(1, 4097, 1))},
      {"a JPEG wider than 4096", jpeg_of(4100, 8)},
      {"a cut PNG", cut},
      {"a PNG signature alone", "\x89PNG\r\n\x1a\n"},
      {"a JPEG start alone", "\xFF\xD8\xFF\xE0"},
      {"text", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {"nothing", ""},
  };
  for (const Row& row : rows) {
    auto png = render_thumbnail_png(row.bytes);
    ASSERT_FALSE(png.ok()) << row.name;
    EXPECT_EQ(png.error(), kNotSupportedImage) << row.name;
  }
}

TEST(ThumbnailSecurity, AJpegPastTheScanCapIsRefusedWhereTheCapIsMet) {
  // Every scan of a progressive JPEG is another pass over the whole image;
  // the bomb plays one refinement scan over and over in a few bytes each.
  struct Row {
    std::string name;
    std::string bytes;
    bool rendered;
    int scans_read;
  };
  // The bomb holds 3 + 12,900 = 12,903 scans, yet the trace must show 101, which proves the
  // decoder stops at the first scan past the cap instead of reading them all.
  const std::vector<Row> rows = {
      {"100 scans, the cap", progressive_jpeg_of(64, 64, 100), true, 100},
      {"101 scans, each one an encoder may write", progressive_jpeg_of(64, 64, 101), false, 101},
      {"one refinement scan played 12,900 times more", scan_bomb_jpeg(512, 512, 12'900), false, 101},
  };
  for (const Row& row : rows) {
    DecodeTrace trace;
    auto image = decode_image(row.bytes, &trace);
    EXPECT_EQ(image.ok(), row.rendered) << row.name;
    if (!image.ok()) {
      EXPECT_EQ(image.error(), kNotSupportedImage) << row.name;
    }
    EXPECT_EQ(trace.jpeg_scans, row.scans_read) << row.name << ": the decoder stops at the first scan past the cap";
  }
}

TEST(ThumbnailSecurity, ATruncatedJpegIsRefused) {
  // The decoder would fill what is missing with grey and answer a picture.
  struct Row {
    std::string name;
    std::string bytes;
    bool rendered;
  };
  // Ramps, so that every scan carries data and a cut really loses pixels.
  const std::string baseline = ramp_jpeg_of(256, 256);
  const std::string progressive = progressive_jpeg_of(256, 256, 10);
  const std::vector<Row> rows = {
      {"a whole baseline JPEG", baseline, true},
      {"a baseline JPEG cut inside its scan", cut_inside_scans(baseline), false},
      {"a baseline JPEG without its end marker", baseline.substr(0, baseline.size() - 2), false},
      {"a whole progressive JPEG", progressive, true},
      {"a progressive JPEG cut inside its scans", cut_inside_scans(progressive), false},
  };
  for (const Row& row : rows) {
    auto png = render_thumbnail_png(row.bytes);
    EXPECT_EQ(png.ok(), row.rendered) << row.name;
    if (!png.ok()) {
      EXPECT_EQ(png.error(), kNotSupportedImage) << row.name;
    }
  }
}

TEST(ProbeImage, RefusesTheDecodedSizeFromTheHeaderAlone) {
  // 4096 x 2048 RGBA at 16 bits is exactly 64 MiB; one row more passes it.
  // The files hold no pixel data at all, so only the header can decide.
  auto at_limit = probe_image(png_without_pixels(4096, 2048, 16, PNG_COLOR_TYPE_RGBA));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(at_limit->channels, 4);
  EXPECT_EQ(at_limit->bit_depth, 16);
  auto past = probe_image(png_without_pixels(4096, 2049, 16, PNG_COLOR_TYPE_RGBA));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), kNotSupportedImage);
  // 4096 × 4096 is 128 MiB, and the render path refuses it just as the probe does.
  auto full = render_thumbnail_png(png_without_pixels(4096, 4096, 16, PNG_COLOR_TYPE_RGBA));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), kNotSupportedImage);
}

TEST(ShrinkAreaAverage, AChessboardShrinksToItsMeanColour) {
  struct Row {
    std::string name;
    std::uint32_t a, b;
    std::uint32_t mean;  // RGB in the top three bytes
  };
  // Each thumbnail pixel averages a 2 × 2 block holding two of each colour: (0x0A + 0x1E) / 2 =
  // 0x14, and (0 + 255) / 2 = 127.5 rounds to 128 = 0x80.
  const std::vector<Row> rows = {
      {"exact mean", 0x0A141E00, 0x1E2832FF, 0x141E2800},
      {"a half rounds away from zero", 0x00000000, 0xFFFFFFFF, 0x80808000},
  };
  for (const Row& row : rows) {
    auto png = render_thumbnail_png(png_of(checkerboard(960, 960, row.a, row.b)));
    ASSERT_TRUE(png.ok()) << row.name;
    auto back = decode_image(*png);
    ASSERT_TRUE(back.ok()) << row.name;
    ASSERT_EQ(back->width, 480u) << row.name;
    const Image expected = solid(480, 480, 3, 8, row.mean);
    EXPECT_EQ(back->pixels, expected.pixels) << row.name;
  }
}

TEST(ShrinkAreaAverage, WeighsPartlyCoveredSourcePixels) {
  // Three source columns onto two: each target covers one whole column and
  // half of the middle one.
  Image source = solid(3, 1, 1);
  source.pixels = {0, 90, 240};
  // Each target pixel spans 1.5 source columns, so the middle column is split half to each side.
  const Image out = shrink_area_average(source, 2, 1);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{30, 190}));  // (0 + 45) / 1.5, (45 + 240) / 1.5
}

TEST(ThumbnailSize, RoundsHalvesAwayFromZeroAndNeverBelowOne) {
  struct Row {
    std::uint32_t w, h, out_w, out_h;
  };
  // 960 × 3 gives 3 × 480 / 960 = 1.5, which rounds to 2; 961 × 3 gives about 1.498, which rounds
  // to 1; 4096 × 1 gives about 0.12, which is raised to 1.
  const std::vector<Row> rows = {
      {1000, 500, 480, 240}, {480, 100, 480, 100}, {4096, 1, 480, 1},  {4096, 4096, 480, 480},
      {960, 3, 480, 2},      {961, 3, 480, 1},     {3, 960, 2, 480},   {1, 1, 1, 1},
  };
  for (const Row& row : rows) {
    const auto [w, h] = thumbnail_size(row.w, row.h);
    EXPECT_EQ(w, row.out_w) << row.w << " x " << row.h;
    EXPECT_EQ(h, row.out_h) << row.w << " x " << row.h;
  }
}

}  // namespace
}  // namespace tarn::thumbs
