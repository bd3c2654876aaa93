/*
 * Turns untrusted image bytes into a PNG thumbnail. The format is sniffed from the signature, then
 * a per-format decoder reads the header and checks the promised layout against the side and memory
 * limits. Only after that does it allocate and fill an Image, which is area-averaged down and
 * re-encoded with libpng. Every decoder takes a header_only flag, so probe_image and decode_image
 * share one path that stops before allocation. libpng and libjpeg report errors by long jumps, so
 * each setjmp sits in a small helper while the holders in the caller free the library state on
 * every return.
 */
#include "thumbs/render.hpp"

#include <csetjmp>
#include <cstdio>
// libjpeg's header needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <jerror.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tarn::thumbs {

namespace {

// Decoders report failures by long-jumping out of their own calls. Each
// function that sets a jump point below holds only plain locals, so that the
// jump skips no destructor; owning holders live in its callers.

Failure<std::string> unsupported() { return fail(std::string(kNotSupportedImage)); }

// Reinterprets the view's chars as the unsigned bytes the decoder APIs take; no copy is made.
const unsigned char* bytes_of(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// The side and memory limits, on the decoded layout the header promises.
bool layout_fits(std::uint64_t width, std::uint64_t height, int channels, int bit_depth) {
  // A zero side is refused here, so no decoder goes on to allocate an empty buffer.
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return false;
  // Bytes per sample is bit_depth / 8, so 16 bits doubles the cost. At 4096 × 4096, 8-bit RGBA
  // needs 4096 × 4096 × 4 = 64 MiB, exactly the cap and allowed, while 16-bit RGBA needs 128 MiB
  // and is refused. With both sides at most 4096 the product stays far inside 64 bits.
  return width * height * static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(bit_depth / 8) <=
         kMaxDecodedBytes;
}

// Sets the layout but leaves pixels empty; header-only calls return it as is, and decoders call
// allocate only after the limits pass.
Image empty_image(std::uint32_t width, std::uint32_t height, int channels, int bit_depth) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.bit_depth = bit_depth;
  return image;
}

void allocate(Image& image) {
  // Zero-filled, which the GIF path relies on: pixels the first frame does not cover stay
  // transparent black.
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * image.bytes_per_pixel(), 0);
}

// ---- PNG ----

struct PngMessage {
  char text[256] = {};
};

// Keeps the library's text for encode_png to report, then leaves through png_longjmp to the setjmp
// of the running helper; it never returns normally.
void png_on_error(png_structp png, png_const_charp message) {
  if (auto* m = static_cast<PngMessage*>(png_get_error_ptr(png))) {
    std::snprintf(m->text, sizeof m->text, "%s", message ? message : "");
  }
  png_longjmp(png, 1);
}
// Warnings are dropped; only errors stop a read or a write.
void png_on_warning(png_structp, png_const_charp) {}

struct PngInput {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

// Serves libpng from memory. A request past the end raises a libpng error, which long-jumps, so a
// truncated file fails instead of being read beyond the buffer.
void png_read_from(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->size - in->pos) png_error(png, "truncated");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

// Owns the read and info structs; the destructor frees whichever were created, so every return of
// decode_png releases them.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMessage message;
  PngReader() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, png_on_error, png_on_warning);
    if (png) info = png_create_info_struct(png);
  }
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
};

// Reads up to the pixel data and sets the expansions: palette to RGB (alpha
// from a transparency chunk), grey below 8 bits to 8 bits.
bool png_read_head(png_structp png, png_infop info, PngInput* input) {
  // An error in any libpng call below returns here as false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, input, png_read_from);
  // libpng itself refuses sides over the limit while reading the header, and any single chunk
  // allocation is bounded to 1 MiB.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, 1u << 20);
  png_read_info(png, info);
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  }
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Makes png_read_image deliver interlaced files as finished rows, so the caller needs no pass
  // handling.
  png_set_interlace_handling(png);
  // Recomputes channels, depth and row bytes after the expansions above, so the getters in
  // decode_png see the output layout; an 8-bit palette image with a transparency chunk reads back
  // as 4 channels.
  png_read_update_info(png, info);
  return true;
}

bool png_read_pixels(png_structp png, png_bytepp rows) {
  // A jump point of its own, because the frame set in png_read_head has already returned and
  // cannot be jumped to.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  // Reading on to the end of the stream means a file cut short after its pixel data still reaches
  // png_read_from's truncation error.
  png_read_end(png, nullptr);
  return true;
}

Result<Image> decode_png(std::string_view bytes, bool header_only) {
  PngReader reader;
  if (!reader.png || !reader.info) return unsupported();
  PngInput input{bytes_of(bytes), bytes.size(), 0};
  if (!png_read_head(reader.png, reader.info, &input)) return unsupported();
  const std::uint32_t width = png_get_image_width(reader.png, reader.info);
  const std::uint32_t height = png_get_image_height(reader.png, reader.info);
  const int channels = png_get_channels(reader.png, reader.info);
  const int depth = png_get_bit_depth(reader.png, reader.info);
  // The shrinker and encoder handle only 8- and 16-bit samples, so any other output depth is
  // refused before the limits are applied.
  if ((depth != 8 && depth != 16) || !layout_fits(width, height, channels, depth)) return unsupported();
  Image image = empty_image(width, height, channels, depth);
  // Cross-checks libpng's row size against the packed layout the row pointers below assume; on a
  // mismatch the image is refused.
  if (png_get_rowbytes(reader.png, reader.info) != width * image.bytes_per_pixel()) return unsupported();
  if (header_only) return image;
  allocate(image);
  std::vector<png_bytep> rows(height);
  // Each row pointer lands inside the one contiguous buffer, giving rows without padding.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.pixels.data() + y * width * image.bytes_per_pixel();
  if (!png_read_pixels(reader.png, rows.data())) return unsupported();
  return image;
}

// ---- JPEG ----

struct JpegFailure {
  // Must stay the first member: jpeg_on_error casts the err pointer, which points at this manager,
  // back to the whole JpegFailure.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Never returns to libjpeg; control resumes at the setjmp of whichever helper is running.
[[noreturn]] void jpeg_on_error(j_common_ptr common) {
  std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
}
void jpeg_on_message(j_common_ptr) {}

// The library warns and goes on when the data ends early, making up the
// rest of the image; a file cut short is refused instead. Other warnings
// (stray bytes between segments, odd progressions) leave a whole image.
void jpeg_on_emit(j_common_ptr common, int level) {
  // A negative level marks a warning; other warnings and the trace messages pass silently.
  if (level < 0 && common->err->msg_code == JWRN_JPEG_EOF) jpeg_on_error(common);
}

// The library calls its progress hook before each step of input, so the
// hook sees every start of a scan.
struct JpegProgress {
  // First member, so the progress pointer the library holds can be cast back to JpegProgress.
  jpeg_progress_mgr manager;
  DecodeTrace* trace = nullptr;
};

void jpeg_on_progress(j_common_ptr common) {
  const auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
  // Recorded before the check, so a trace of a refused image shows the scan that crossed the cap,
  // 101 with the cap at 100.
  if (progress->trace) progress->trace->jpeg_scans = info->input_scan_number;
  if (info->input_scan_number > kMaxJpegScans) jpeg_on_error(common);
}

struct JpegReader {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  JpegProgress progress{};
  explicit JpegReader(DecodeTrace* trace) {
    // The error manager and its hooks are in place before jpeg_create_decompress runs in
    // jpeg_read_head, so errors during creation already take the long jump.
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_on_error;
    failure.manager.output_message = jpeg_on_message;
    failure.manager.emit_message = jpeg_on_emit;
    progress.manager.progress_monitor = jpeg_on_progress;
    progress.trace = trace;
  }
  // Safe on a half-made object: the library frees only what exists.
  ~JpegReader() { jpeg_destroy_decompress(&info); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
};

bool jpeg_read_head(JpegReader* r, const unsigned char* data, unsigned long size) {
  if (setjmp(r->failure.jump)) return false;
  // Creation clears the struct apart from its error manager, which is why the progress hook is
  // attached only afterwards.
  jpeg_create_decompress(&r->info);
  r->info.progress = &r->progress.manager;
  // Bounds the library's working memory by the same cap as the decoded pixels.
  r->info.mem->max_memory_to_use = static_cast<long>(kMaxDecodedBytes);
  jpeg_mem_src(&r->info, data, size);
  jpeg_read_header(&r->info, TRUE);
  // YCCK is asked for as CMYK, so the library undoes the YCC step and cmyk_to_rgb does the rest;
  // any colour space other than grey and the CMYK pair is requested as RGB from the library.
  switch (r->info.jpeg_color_space) {
    case JCS_GRAYSCALE: r->info.out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: r->info.out_color_space = JCS_CMYK; break;
    default: r->info.out_color_space = JCS_RGB; break;
  }
  // Fills output_width, output_height and output_components without decoding pixels, which is all
  // header_only needs.
  jpeg_calc_output_dimensions(&r->info);
  return true;
}

// CMYK as the common writers store it: inverted when an Adobe marker says so.
void cmyk_to_rgb(const unsigned char* cmyk, unsigned char* rgb, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const unsigned char* p = cmyk + 4 * x;
    for (int c = 0; c < 3; ++c) {
      // Adobe-marked values are used as stored, others are flipped first; each channel is ink ×
      // key / 255, rounded. Inverted C = 200 and K = 128 give (25600 + 127) / 255 = 100.
      const unsigned ink = inverted ? p[c] : 255u - p[c];
      const unsigned key = inverted ? p[3] : 255u - p[3];
      rgb[3 * x + c] = static_cast<unsigned char>((ink * key + 127) / 255);
    }
  }
}

bool jpeg_read_pixels(JpegReader* r, unsigned char* out, std::size_t stride, unsigned char* cmyk_row) {
  if (setjmp(r->failure.jump)) return false;
  // Starting sits inside this jump frame, so any error from here to the finish, including the scan
  // cap and an early end of data, returns false.
  jpeg_start_decompress(&r->info);
  while (r->info.output_scanline < r->info.output_height) {
    unsigned char* target = out + static_cast<std::size_t>(r->info.output_scanline) * stride;
    // A CMYK scanline has 4 bytes a pixel and does not fit the 3-byte target row, so it goes to
    // the scratch row and is converted into place.
    JSAMPROW row = cmyk_row ? cmyk_row : target;
    if (jpeg_read_scanlines(&r->info, &row, 1) != 1) return false;
    if (cmyk_row) cmyk_to_rgb(cmyk_row, target, r->info.output_width, r->info.saw_Adobe_marker);
  }
  // Finishing reads on to the end of the stream, so an early end met there still refuses the image
  // through jpeg_on_emit.
  jpeg_finish_decompress(&r->info);
  return true;
}

Result<Image> decode_jpeg(std::string_view bytes, bool header_only, DecodeTrace* trace) {
  JpegReader reader(trace);
  if (!jpeg_read_head(&reader, bytes_of(bytes), bytes.size())) return unsupported();
  const bool grey = reader.info.out_color_space == JCS_GRAYSCALE;
  const bool cmyk = reader.info.out_color_space == JCS_CMYK;
  const int channels = grey ? 1 : 3;
  // Guards the buffer sizes below: the target gets 1 or 3 bytes a pixel and the scratch row 4, so
  // any other component count is refused.
  if (reader.info.output_components != (cmyk ? 4 : channels)) return unsupported();
  const std::uint32_t width = reader.info.output_width;
  const std::uint32_t height = reader.info.output_height;
  if (!layout_fits(width, height, channels, 8)) return unsupported();
  Image image = empty_image(width, height, channels, 8);
  if (header_only) return image;
  allocate(image);
  // Empty unless CMYK; its pointer is passed only in that case.
  std::vector<unsigned char> cmyk_row(cmyk ? static_cast<std::size_t>(width) * 4 : 0);
  if (!jpeg_read_pixels(&reader, image.pixels.data(), width * image.bytes_per_pixel(),
                        cmyk ? cmyk_row.data() : nullptr)) {
    return unsupported();
  }
  return image;
}

// ---- GIF ----

struct GifInput {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

int gif_read_from(GifFileType* gif, GifByteType* out, int wanted) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  // Returns fewer bytes than asked at the end of the input and treats a negative request as zero,
  // so reads never leave the buffer.
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(wanted, 0)), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

// Closes the giflib handle on every return of decode_gif, including the early ones.
struct GifReader {
  GifFileType* gif = nullptr;
  ~GifReader() {
    int error = 0;
    if (gif) DGifCloseFile(gif, &error);
  }
};

// Skips the rest of an extension; the first frame's transparent index is
// taken from a graphics control block before it.
bool read_gif_extension(GifFileType* gif, int& transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
  // block[0] is the sub-block length; a graphics control block needs at least 4 bytes to carry the
  // transparency index.
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    GraphicsControlBlock control{};
    // A later control block before the frame replaces an earlier index; NO_TRANSPARENT_COLOR stays
    // when none is given.
    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
  }
  // block turns null after the last sub-block; every sub-block has to be read before the next
  // record can be.
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// The first frame on a transparent canvas of the logical screen's size.
bool read_gif_frame(GifFileType* gif, int transparent, Image& canvas) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
  const GifImageDesc& frame = gif->Image;
  // A frame without its own colour map uses the global one; with neither, the frame is refused.
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map || frame.Width <= 0 || frame.Height <= 0 || frame.Width > static_cast<int>(kMaxImageSide) ||
      frame.Height > static_cast<int>(kMaxImageSide)) {
    return false;
  }
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  // Clips each frame row to the canvas, so a frame that is offset or larger than the logical
  // screen writes only the overlap. Transparent indices and indices past the colour map leave the
  // zeroed pixel.
  auto place = [&](int y) {
    const std::int64_t cy = static_cast<std::int64_t>(frame.Top) + y;
    if (cy < 0 || cy >= canvas.height) return;
    for (int x = 0; x < frame.Width; ++x) {
      const int index = line[x];
      const std::int64_t cx = static_cast<std::int64_t>(frame.Left) + x;
      if (index == transparent || index >= map->ColorCount || cx < 0 || cx >= canvas.width) continue;
      std::uint8_t* p = canvas.pixels.data() + (static_cast<std::size_t>(cy) * canvas.width + cx) * 4;
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  };
  if (frame.Interlace) {
    // Interlaced rows arrive in four passes: every 8th row from 0, every 8th from 4, every 4th
    // from 2, then every 2nd from 1. A 5-row frame comes in the order 0, 4, 2, 1, 3.
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
        place(y);
      }
    }
    return true;
  }
  for (int y = 0; y < frame.Height; ++y) {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
    place(y);
  }
  return true;
}

Result<Image> decode_gif(std::string_view bytes, bool header_only) {
  GifInput input{bytes_of(bytes), bytes.size(), 0};
  GifReader reader;
  int error = 0;
  reader.gif = DGifOpen(&input, gif_read_from, &error);
  if (!reader.gif) return unsupported();
  const int width = reader.gif->SWidth;
  const int height = reader.gif->SHeight;
  // The canvas is the logical screen, always RGBA; the frame's own sides are checked later in
  // read_gif_frame.
  if (width <= 0 || height <= 0 || !layout_fits(width, height, 4, 8)) return unsupported();
  Image image = empty_image(width, height, 4, 8);
  if (header_only) return image;
  allocate(image);
  int transparent = NO_TRANSPARENT_COLOR;
  // Walks records up to the first image: extensions before it set the transparent index, and only
  // that frame is decoded.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(reader.gif, &type) == GIF_ERROR) return unsupported();
    if (type == EXTENSION_RECORD_TYPE) {
      if (!read_gif_extension(reader.gif, transparent)) return unsupported();
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (!read_gif_frame(reader.gif, transparent, image)) return unsupported();
      return image;
    } else {
      return unsupported();  // the file ended before any frame
    }
  }
}

// ---- WebP ----

struct AnimDecoder {
  WebPAnimDecoder* decoder = nullptr;
  ~AnimDecoder() { WebPAnimDecoderDelete(decoder); }
};

Result<Image> decode_webp(std::string_view bytes, bool header_only) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes_of(bytes), bytes.size(), &features) != VP8_STATUS_OK) return unsupported();
  // An animation's sides are its canvas; its first frame is drawn on it.
  const int channels = features.has_alpha || features.has_animation ? 4 : 3;
  if (features.width <= 0 || features.height <= 0 || !layout_fits(features.width, features.height, channels, 8)) {
    return unsupported();
  }
  Image image = empty_image(features.width, features.height, channels, 8);
  if (header_only) return image;
  allocate(image);
  const std::size_t stride = image.width * image.bytes_per_pixel();
  // A still image is decoded straight into the buffer as 3- or 4-byte pixels at the given stride;
  // a null return refuses it.
  if (!features.has_animation) {
    const std::uint8_t* done =
        channels == 4 ? WebPDecodeRGBAInto(bytes_of(bytes), bytes.size(), image.pixels.data(), image.pixels.size(),
                                           static_cast<int>(stride))
                      : WebPDecodeRGBInto(bytes_of(bytes), bytes.size(), image.pixels.data(), image.pixels.size(),
                                          static_cast<int>(stride));
    if (!done) return unsupported();
    return image;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return unsupported();
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes_of(bytes), bytes.size()};
  AnimDecoder anim{WebPAnimDecoderNew(&data, &options)};
  WebPAnimInfo info{};
  // The canvas must match the sides the features reported, because the copy below moves exactly
  // width × height × 4 bytes.
  if (!anim.decoder || !WebPAnimDecoderGetInfo(anim.decoder, &info) || info.canvas_width != image.width ||
      info.canvas_height != image.height) {
    return unsupported();
  }
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(anim.decoder, &frame, &timestamp) || !frame) return unsupported();
  // The frame buffer is read through the decoder's pointer and the decoder is deleted when anim
  // leaves scope, so the pixels are copied out first.
  std::memcpy(image.pixels.data(), frame, image.pixels.size());
  return image;
}

// trace reaches only the JPEG decoder; the other formats never touch it.
Result<Image> decode(std::string_view bytes, bool header_only, DecodeTrace* trace = nullptr) {
  const std::optional<ImageFormat> format = sniff_image_format(bytes);
  if (!format) return unsupported();
  switch (*format) {
    case ImageFormat::png: return decode_png(bytes, header_only);
    case ImageFormat::jpeg: return decode_jpeg(bytes, header_only, trace);
    case ImageFormat::gif: return decode_gif(bytes, header_only);
    case ImageFormat::webp: return decode_webp(bytes, header_only);
  }
  // Reached only for a value outside the enumerators.
  return unsupported();
}

// ---- shrinking ----

// The source pixels one target pixel covers along one axis, and how much of
// each (in source pixels).
struct Cover {
  std::uint32_t first = 0;
  std::vector<double> weights;
  double total = 0;
};

// Target t spans source positions t·from/to to (t+1)·from/to, and each overlapped source pixel
// weighs by its overlap. From 5 to 2: target 0 takes sources 0 to 2 with weights 1, 1, 0.5, target
// 1 takes sources 2 to 4 with 0.5, 1, 1, each totalling 2.5.
std::vector<Cover> covers(std::uint32_t from, std::uint32_t to) {
  std::vector<Cover> out(to);
  for (std::uint32_t t = 0; t < to; ++t) {
    const double begin = static_cast<double>(t) * from / to;
    const double end = static_cast<double>(t + 1) * from / to;
    Cover& c = out[t];
    c.first = static_cast<std::uint32_t>(std::floor(begin));
    // Clamping to from keeps a rounded-up end from reaching past the source.
    const auto last = std::min<std::uint32_t>(from, static_cast<std::uint32_t>(std::ceil(end)));
    for (std::uint32_t s = c.first; s < last; ++s) {
      const double w = std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s));
      c.weights.push_back(std::max(w, 0.0));
      c.total += c.weights.back();
    }
  }
  return out;
}

double sample(const Image& image, std::size_t index) {
  if (image.bit_depth == 8) return image.pixels[index];
  // A 16-bit sample is two bytes, most significant first, so index counts samples and the byte
  // offset is doubled.
  return (image.pixels[2 * index] << 8) | image.pixels[2 * index + 1];
}

void store(Image& image, std::size_t index, double value) {
  const double top = image.bit_depth == 8 ? 255.0 : 65535.0;
  // Values are never negative: adding a half and flooring rounds halves up,
  // which is away from zero.
  const auto rounded = static_cast<unsigned>(std::clamp(std::floor(value + 0.5), 0.0, top));
  if (image.bit_depth == 8) {
    image.pixels[index] = static_cast<std::uint8_t>(rounded);
  } else {
    image.pixels[2 * index] = static_cast<std::uint8_t>(rounded >> 8);
    image.pixels[2 * index + 1] = static_cast<std::uint8_t>(rounded & 0xFF);
  }
}

// ---- PNG encoding ----

void png_write_to(png_structp png, png_bytep data, png_size_t n) {
  // Appends each chunk to the output string; png_flush has nothing to do.
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void png_flush(png_structp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMessage message;
  PngWriter() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_on_error, png_on_warning);
    if (png) info = png_create_info_struct(png);
  }
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
};

// Any count other than 1 to 3 maps to RGBA.
int png_color_type(int channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGBA;
  }
}

bool png_write_all(png_structp png, png_infop info, const Image* image, png_bytepp rows, std::string* out) {
  // An error in any call below lands here, after png_on_error has copied its text into the
  // writer's message.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, png_write_to, png_flush);
  png_set_IHDR(png, info, image->width, image->height, image->bit_depth, png_color_type(image->channels),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

// Only fixed leading bytes are checked; WebP also needs its form tag at offset 8, after the four
// size bytes.
std::optional<ImageFormat> sniff_image_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageFormat::gif;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::webp;
  return std::nullopt;
}

Result<ImageLayout> probe_image(std::string_view bytes) {
  auto head = decode(bytes, true);
  if (!head) return fail(std::move(head).error());
  // decode succeeds only for a sniffed format, so this second sniff always has a value.
  return ImageLayout{*sniff_image_format(bytes), head->width, head->height, head->channels, head->bit_depth};
}

Result<Image> decode_image(std::string_view bytes, DecodeTrace* trace) { return decode(bytes, false, trace); }

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t longest) {
  // Images already within the bound keep their size; nothing is enlarged.
  if (std::max(width, height) <= longest) return {width, height};
  // side × longest / longer, rounded half up in whole numbers.
  auto scaled = [&](std::uint64_t side, std::uint64_t longer) {
    // Halves round up: 960 × 3 with longest 480 gives (2·3·480 + 960) / 1920 = 2, where the exact
    // value is 1.5. The max keeps a very thin side from reaching 0.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (2 * side * longest + longer) / (2 * longer)));
  };
  if (width >= height) return {longest, scaled(height, width)};
  return {scaled(width, height), longest};
}

Image shrink_area_average(const Image& source, std::uint32_t width, std::uint32_t height) {
  // An unchanged size returns a copy of the source as it is.
  if (width == source.width && height == source.height) return source;
  Image out = empty_image(width, height, source.channels, source.bit_depth);
  allocate(out);
  const std::vector<Cover> across = covers(source.width, width);
  const std::vector<Cover> down = covers(source.height, height);
  const std::size_t channels = static_cast<std::size_t>(source.channels);
  // Holds one source row of vertically weighted sums: each target row first blends its covered
  // source rows into it, then each target pixel blends across.
  std::vector<double> row(static_cast<std::size_t>(source.width) * channels);
  for (std::uint32_t ty = 0; ty < height; ++ty) {
    const Cover& v = down[ty];
    std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t k = 0; k < v.weights.size(); ++k) {
      const std::size_t base = (static_cast<std::size_t>(v.first) + k) * source.width * channels;
      for (std::size_t i = 0; i < row.size(); ++i) row[i] += v.weights[k] * sample(source, base + i);
    }
    for (std::uint32_t tx = 0; tx < width; ++tx) {
      const Cover& h = across[tx];
      for (std::size_t c = 0; c < channels; ++c) {
        double sum = 0;
        for (std::size_t k = 0; k < h.weights.size(); ++k) sum += h.weights[k] * row[(h.first + k) * channels + c];
        // Dividing by both totals turns the weighted sum into a mean over the covered area.
        store(out, (static_cast<std::size_t>(ty) * width + tx) * channels + c, sum / (h.total * v.total));
      }
    }
  }
  return out;
}

Result<std::string> encode_png(const Image& image) {
  PngWriter writer;
  if (!writer.png || !writer.info) return fail(std::string("out of memory"));
  const std::size_t stride = image.width * image.bytes_per_pixel();
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libpng's row type is non-const; writing only reads these rows.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + y * stride);
  }
  std::string out;
  // On failure the text is whatever png_on_error copied into the writer.
  if (!png_write_all(writer.png, writer.info, &image, rows.data(), &out)) return fail(std::string(writer.message.text));
  return out;
}

Result<std::string> render_thumbnail_png(std::string_view bytes) {
  auto decoded = decode_image(bytes);
  if (!decoded) return fail(std::move(decoded).error());
  const auto [width, height] = thumbnail_size(decoded->width, decoded->height);
  // The thumbnail keeps the decoded channels and depth, and an image already small enough is
  // re-encoded at its own size.
  return encode_png(shrink_area_average(*decoded, width, height));
}

}  // namespace tarn::thumbs
