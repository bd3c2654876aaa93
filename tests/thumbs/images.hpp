// Image files made in the test: encoded with the image libraries themselves
// (PNG through the module's own encoder), or written byte by byte where a
// file must be one the encoders would not make.
#pragma once

#include <cstdint>
#include <string>

#include "thumbs/render.hpp"

namespace tarn::thumbs::fixtures {

// Every pixel `fill` (its first channels() bytes; 16-bit samples repeat it).
Image solid(std::uint32_t width, std::uint32_t height, int channels, int bit_depth = 8,
            std::uint32_t fill = 0x336699FF);
// Pixels alternate between two RGB colours like a chessboard.
Image checkerboard(std::uint32_t width, std::uint32_t height, std::uint32_t a, std::uint32_t b);

std::string png_of(const Image& image);
std::string jpeg_of(std::uint32_t width, std::uint32_t height);
std::string gif_of(std::uint32_t width, std::uint32_t height);
std::string webp_of(std::uint32_t width, std::uint32_t height);
// A 2 × 2 Windows bitmap.
std::string bmp_bytes();
// The signature, a header chunk and the first two bytes of pixel data, with
// correct checksums: a header that promises what the file never holds.
std::string png_without_pixels(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type);

}  // namespace tarn::thumbs::fixtures
