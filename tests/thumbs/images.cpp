/*
 * Makes image files in memory for the thumbnail tests. JPEG, GIF and WebP go through libjpeg,
 * giflib and libwebp, and PNG goes through the module's own `encode_png`; a BMP and a header-only
 * PNG are written byte by byte. Two JPEG fixtures are edited after encoding: `map_scans` finds
 * each scan's start and the end marker, so that `scan_bomb_jpeg` can repeat the last scan and
 * `cut_inside_scans` can truncate inside the scan data. Every fixture that can fail throws
 * `std::runtime_error`, which ends the calling test.
 */
#include "thumbs/images.hpp"

#include <cstdio>
#include <jpeglib.h>
#include <gif_lib.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

namespace tarn::thumbs::fixtures {

namespace {

// Byte `index` counted from the most significant end, for index 0 to 3: for 0x336699FF, index 0
// gives 0x33 and index 3 gives 0xFF.
std::uint8_t byte_of(std::uint32_t value, int index) { return static_cast<std::uint8_t>(value >> (24 - 8 * index)); }

// Big-endian order, which PNG chunk lengths, checksums and header fields need.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(byte_of(v, i)));
}

// A JPEG in memory of 1 (grey) or 3 (RGB) channels, each row's samples
// from `fill` (given the row number); `script` empty makes it baseline.
std::string encode_jpeg(std::uint32_t width, std::uint32_t height, int channels,
                        const std::vector<jpeg_scan_info>& script,
                        const std::function<void(std::vector<unsigned char>&, JDIMENSION)>& fill) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows `out` while compressing and sets `size`; the buffer is read only
  // after `jpeg_finish_compress`.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = channels;
  info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // `jpeg_set_defaults` picks its defaults from `in_color_space`, so the colour space has to be
  // set first.
  jpeg_set_defaults(&info);
  // `jpeg_set_defaults` clears `scan_info`, so a progressive script can only be set after it; an
  // empty script leaves the baseline default in place.
  if (!script.empty()) {
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&info, TRUE);
  // Rows start as mid grey 0x80, and a fill that writes nothing keeps them that way, which is how
  // the flat grey JPEG is made.
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels), 0x80);
  while (info.next_scanline < info.image_height) {
    // `next_scanline` advances by one for each row written, so `fill` gets the row number from 0
    // to height − 1.
    fill(row, info.next_scanline);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // The bytes are copied out before the compressor is destroyed and its buffer freed.
  std::string bytes(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

// A grey JPEG, flat or a ramp that no two scans encode alike.
std::string grey_jpeg(std::uint32_t width, std::uint32_t height, bool ramp, const std::vector<jpeg_scan_info>& script) {
  return encode_jpeg(width, height, 1, script, [ramp](std::vector<unsigned char>& row, JDIMENSION line) {
    if (!ramp) return;
    // Samples wrap modulo 256: at x = 1 on row 2 the sample is 3 + 10 = 13.
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>(x * 3 + line * 5);
  });
}

// A scan of component 0 only: `Ss`–`Se` is the range of coefficients (0–0 is the DC), and
// `Ah`/`Al` are the previous and current bit positions for successive approximation.
jpeg_scan_info grey_scan(int ss, int se, int ah, int al) {
  jpeg_scan_info scan{};
  scan.comps_in_scan = 1;
  scan.component_index[0] = 0;
  scan.Ss = ss;
  scan.Se = se;
  scan.Ah = ah;
  scan.Al = al;
  return scan;
}

// Where each scan of a JPEG starts, and where its end marker is. A scan's
// data runs to the next marker that is neither a stuffed zero nor a restart.
struct ScanMap {
  std::vector<std::size_t> scans;
  std::size_t end = 0;
};

ScanMap map_scans(const std::string& jpeg) {
  // `at` throws `std::out_of_range` past the end, so a file without an end marker throws instead
  // of being read past.
  auto at_byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg.at(i)); };
  ScanMap map;
  // Offset 2 skips the start-of-image marker, which has no length field.
  std::size_t at = 2;
  for (;;) {
    if (at_byte(at) != 0xFF) throw std::runtime_error("no marker where one belongs");
    const unsigned char marker = at_byte(at + 1);
    if (marker == 0xD9) break;
    // The two bytes after a marker are the segment's big-endian length, and that length counts
    // those two bytes: a length of 0x0010 at offset `at` puts the next marker at `at` + 18.
    std::size_t next = at + 2 + ((static_cast<std::size_t>(at_byte(at + 2)) << 8) | at_byte(at + 3));
    if (marker == 0xDA) {
      // Only a start-of-scan segment is followed by entropy-coded data, which is skipped up to the
      // next real marker; FF 00 is a stuffed byte and FF D0–D7 are restart markers.
      map.scans.push_back(at);
      while (!(at_byte(next) == 0xFF && at_byte(next + 1) != 0 && (at_byte(next + 1) & 0xF8) != 0xD0)) ++next;
    }
    at = next;
  }
  // Both the map's end and the break point are at the end-of-image marker (FF D9), which is the
  // loop's only normal exit.
  map.end = at;
  return map;
}

// giflib's output callback appends to the string passed to `EGifOpen`, and returning `n` reports
// every byte as written.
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
      // A 16-bit sample is the channel's byte twice, for example 0x33 0x33.
      for (int b = 0; b < bit_depth / 8; ++b) image.pixels.push_back(byte_of(fill, c));
    }
  }
  return image;
}

Image checkerboard(std::uint32_t width, std::uint32_t height, std::uint32_t a, std::uint32_t b) {
  // Builds on a 3-channel, 8-bit `solid` image so that pixel (x, y) starts at byte (y × width + x)
  // × 3.
  Image image = solid(width, height, 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Pixels where x + y is even get `a` and the others get `b`; a colour's lowest byte is
      // ignored because there are only three channels.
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
  const Image rgb = solid(width, 1, 3);
  return encode_jpeg(width, height, 3, {}, [&rgb](std::vector<unsigned char>& row, JDIMENSION) {
    // Each row is one row of the default fill, 0x33 0x66 0x99 per pixel.
    std::copy(rgb.pixels.begin(), rgb.pixels.end(), row.begin());
  });
}

std::string ramp_jpeg_of(std::uint32_t width, std::uint32_t height) { return grey_jpeg(width, height, true, {}); }

std::string progressive_jpeg_of(std::uint32_t width, std::uint32_t height, int scans) {
  // The full script has 127 scans: the DC, then AC coefficients 1 to 63 each without its lowest
  // bit (Al = 1), then the same coefficients' lowest bit (Ah = 1, Al = 0). A prefix keeps the
  // first `scans` of them: 10 gives the DC and coefficients 1 to 9.
  std::vector<jpeg_scan_info> script = {grey_scan(0, 0, 0, 0)};
  for (int k = 1; k <= 63; ++k) script.push_back(grey_scan(k, k, 0, 1));
  for (int k = 1; k <= 63; ++k) script.push_back(grey_scan(k, k, 1, 0));
  if (scans < 1 || scans > static_cast<int>(script.size())) throw std::runtime_error("scans out of range");
  script.resize(static_cast<std::size_t>(scans));
  return grey_jpeg(width, height, true, script);
}

std::string scan_bomb_jpeg(std::uint32_t width, std::uint32_t height, int repeats) {
  const std::string jpeg = grey_jpeg(width, height, false,
                                     {grey_scan(0, 0, 0, 0), grey_scan(1, 63, 0, 1), grey_scan(1, 63, 1, 0)});
  const ScanMap map = map_scans(jpeg);
  // The last scan is the refinement of every AC coefficient, from its start-of-scan marker up to
  // the end marker.
  const std::string last = jpeg.substr(map.scans.back(), map.end - map.scans.back());
  std::string out = jpeg.substr(0, map.end);
  // The extra 2 bytes are for the end marker that follows the copies.
  out.reserve(out.size() + last.size() * static_cast<std::size_t>(repeats) + 2);
  for (int i = 0; i < repeats; ++i) out += last;
  return out + jpeg.substr(map.end);
}

std::string cut_inside_scans(const std::string& jpeg) {
  const ScanMap map = map_scans(jpeg);
  const std::size_t first = map.scans.front();
  // The first half of the bytes from the first scan onward is kept: with the first scan at 600 in
  // a 2000-byte file, 1300 bytes remain.
  return jpeg.substr(0, first + (jpeg.size() - first) / 2);
}

std::string gif_of(std::uint32_t width, std::uint32_t height) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write_to, &error);
  if (!gif) throw std::runtime_error("EGifOpen");
  // Every pixel is index 0 of a two-colour map.
  GifColorType colours[2] = {{0x33, 0x66, 0x99}, {0xFF, 0xFF, 0xFF}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 1, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(width, 0);
  // Rows are written only while every earlier write succeeded.
  for (std::uint32_t y = 0; ok && y < height; ++y) ok = EGifPutLine(gif, line.data(), static_cast<int>(width)) == GIF_OK;
  GifFreeMapObject(map);
  // The file is closed even after a failed write, and either failure throws.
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
  // The file size is 70: a 14-byte file header, a 40-byte info header and 16 bytes of pixels, that
  // is two rows of 2 × 3 bytes, each padded to 8.
  le32(14 + 40 + 16);
  le32(0);
  // Pixel data starts right after both headers, at offset 54.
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
    // The length counts only the data, not the 4-byte type, while the CRC covers both type and
    // data, as PNG requires.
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
  // Compression, filter and interlace methods are all 0, and no IEND chunk follows.
  chunk.append(3, '\0');
  std::string out = "\x89PNG\r\n\x1a\n";
  add_chunk(out, chunk);
  add_chunk(out, std::string("IDAT\x78\x9c", 6));  // a compressed stream's start, and the file's end
  return out;
}

}  // namespace tarn::thumbs::fixtures
