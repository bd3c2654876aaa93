#include "thumbs/images.hpp"

#include <cstdio>
#include <jpeglib.h>
#include <gif_lib.h>
#include <webp/encode.h>
#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace tarn::thumbs::fixtures {

namespace {

std::uint8_t byte_of(std::uint32_t value, int index) { return static_cast<std::uint8_t>(value >> (24 - 8 * index)); }

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(byte_of(v, i)));
}

int gif_write_to(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

}  // namespace

Image solid(std::uint32_t width, std::uint32_t height, int channels, int bit_depth, std::uint32_t fill) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bit_depth = bit_depth;
  image.pixels.reserve(static_cast<std::size_t>(width) * height * image.bytes_per_pixel());
  for (std::size_t p = 0; p < static_cast<std::size_t>(width) * height; ++p) {
    for (int c = 0; c < channels; ++c) {
      for (int b = 0; b < bit_depth / 8; ++b) image.pixels.push_back(byte_of(fill, c));
    }
  }
  return image;
}

Image checkerboard(std::uint32_t width, std::uint32_t height, std::uint32_t a, std::uint32_t b) {
  Image image = solid(width, height, 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t colour = (x + y) % 2 == 0 ? a : b;
      for (int c = 0; c < 3; ++c) image.pixels[(y * width + x) * 3 + c] = byte_of(colour, c);
    }
  }
  return image;
}

std::string png_of(const Image& image) {
  auto png = encode_png(image);
  if (!png) throw std::runtime_error(png.error());
  return std::move(png).value();
}

std::string jpeg_of(std::uint32_t width, std::uint32_t height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  const Image rgb = solid(width, 1, 3);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.pixels.data());
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

std::string gif_of(std::uint32_t width, std::uint32_t height) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_to, &error);
  if (!gif) throw std::runtime_error("EGifOpen");
  GifColorType colours[2] = {{0x33, 0x66, 0x99}, {0xFF, 0xFF, 0xFF}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 1, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(width, 0);
  for (std::uint32_t y = 0; ok && y < height; ++y) ok = EGifPutLine(gif, line.data(), static_cast<int>(width)) == GIF_OK;
  GifFreeMapObject(map);
  if (EGifCloseFile(gif, &error) != GIF_OK || !ok) throw std::runtime_error("gif");
  return out;
}

std::string webp_of(std::uint32_t width, std::uint32_t height) {
  const Image rgb = solid(width, height, 3);
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGB(rgb.pixels.data(), static_cast<int>(width), static_cast<int>(height),
                            static_cast<int>(width * 3), &out);
  if (size == 0) throw std::runtime_error("webp");
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string bmp_bytes() {
  std::string b = "BM";
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto le16 = [&](std::uint16_t v) {
    b.push_back(static_cast<char>(v));
    b.push_back(static_cast<char>(v >> 8));
  };
  le32(14 + 40 + 16);
  le32(0);
  le32(14 + 40);
  le32(40);
  le32(2);
  le32(2);
  le16(1);
  le16(24);
  le32(0);
  le32(16);
  le32(2835);
  le32(2835);
  le32(0);
  le32(0);
  b.append(16, '\x7f');
  return b;
}

std::string png_without_pixels(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type) {
  auto add_chunk = [](std::string& out, const std::string& chunk) {
    put32(out, static_cast<std::uint32_t>(chunk.size() - 4));
    out += chunk;
    put32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  };
  std::string chunk = "IHDR";
  put32(chunk, width);
  put32(chunk, height);
  chunk.push_back(static_cast<char>(bit_depth));
  chunk.push_back(static_cast<char>(color_type));
  chunk.append(3, '\0');
  std::string out = "\x89PNG\r\n\x1a\n";
  add_chunk(out, chunk);
  add_chunk(out, std::string("IDAT\x78\x9c", 6));  // a compressed stream's start, and the file's end
  return out;
}

}  // namespace tarn::thumbs::fixtures
