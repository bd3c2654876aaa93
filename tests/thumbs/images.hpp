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
// A grey diagonal ramp, so that every scan carries data: a baseline JPEG, and
// a progressive one of exactly `scans` scans (1 to 127), each a scan that a
// careful encoder may write: the DC, then every AC coefficient but its lowest
// bit, one at a time, then that bit.
std::string ramp_jpeg_of(std::uint32_t width, std::uint32_t height);
std::string progressive_jpeg_of(std::uint32_t width, std::uint32_t height, int scans);
// One flat grey as a progressive JPEG whose last scan brings the lowest bit
// of every AC coefficient at once, played `repeats` times more before the
// file's end. Each copy is a few bytes and costs a decoder a pass over every
// coefficient of the image.
std::string scan_bomb_jpeg(std::uint32_t width, std::uint32_t height, int repeats);
// The file cut halfway between the start of its first scan and its end.
std::string cut_inside_scans(const std::string& jpeg);
// A 2 × 2 Windows bitmap.
std::string bmp_bytes();
// The signature, a header chunk and the first two bytes of pixel data, with
// correct checksums: a header that promises what the file never holds.
std::string png_without_pixels(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type);

}  // namespace tarn::thumbs::fixtures
