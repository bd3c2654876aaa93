// Story images turned into small PNGs. The bytes come from a host on the
// internet, so nothing here trusts them: the format is read from the
// signature, width, height and the decoded size are checked from the header
// before any pixel buffer exists, the decoder's work is bounded by a cap on
// JPEG scans, and a file that ends before its image does is refused rather
// than filled in.
//
// Pure functions without shared state; any thread. Blocking (decoding takes
// time): callers on the async runtime run them on the decode pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarn::thumbs {

inline constexpr std::uint32_t kMaxImageSide = 4096;
inline constexpr std::uint64_t kMaxDecodedBytes = 64ull << 20;
inline constexpr std::uint32_t kThumbnailSide = 480;

// Each scan of a progressive JPEG is another pass over every coefficient of
// the image, and a scan can be a few bytes long: the first scan past this
// many refuses the image.
inline constexpr int kMaxJpegScans = 100;

// Every refusal of the image itself: unknown format, past a limit, or broken.
inline constexpr std::string_view kNotSupportedImage = "That link is not a supported image.";

enum class ImageFormat { png, jpeg, gif, webp };

// From the first bytes alone; none for anything else.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes);

// Pixels as decoded, rows top to bottom without padding. Samples of 16 bits
// are stored most significant byte first, as in PNG.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;   // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  int bit_depth = 8;  // 8 or 16
  std::vector<std::uint8_t> pixels;

  std::size_t bytes_per_pixel() const { return static_cast<std::size_t>(channels) * (bit_depth / 8); }
};

// What the header promises: the decoded layout's sides, channels and depth.
struct ImageLayout {
  ImageFormat format = ImageFormat::png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bit_depth = 8;
};

// Reads the header only and applies the side and memory limits to the
// decoded layout; kNotSupportedImage when either fails or the header cannot
// be read.
Result<ImageLayout> probe_image(std::string_view bytes);

// How far a decode went, for callers that must see where a decoder stopped.
struct DecodeTrace {
  int jpeg_scans = 0;  // start-of-scan markers a JPEG decoder had read
};

// The first frame, within the limits; kNotSupportedImage on any failure.
// PNG keeps its channels and depth (palette and grey below 8 bits become 8
// bits); JPEG gives grey or RGB (CMYK converted); GIF gives RGBA; WebP gives
// RGBA, or RGB without alpha.
Result<Image> decode_image(std::string_view bytes, DecodeTrace* trace = nullptr);

// The sides after shrinking: unchanged when the longer side is at most
// `longest`, else scaled by longest / (longer side) with halves rounded away
// from zero and never below 1.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t longest = kThumbnailSide);

// Area averaging: each target pixel is the mean, channel by channel as
// stored (no premultiplied alpha), of the source area it covers, rounded
// half away from zero.
Image shrink_area_average(const Image& source, std::uint32_t width, std::uint32_t height);

// A PNG of the image's own layout at the encoder's default settings; on
// failure the encoder's own text.
Result<std::string> encode_png(const Image& image);

// decode_image, shrink to thumbnail_size, encode_png.
Result<std::string> render_thumbnail_png(std::string_view bytes);

}  // namespace tarn::thumbs
