// libFuzzer target for the thumbnail renderer: the bytes an image host sent.
// Besides crashes and sanitizer reports it checks that the limits hold: an
// accepted header stays within the side and memory limits, and whatever is
// rendered is a PNG that reads back within the thumbnail's size and in the
// layout the header promised.
//
// Built only with -DTARN_FUZZ=ON and clang; see tests/thumbs/CMakeLists.txt.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "thumbs/render.hpp"

namespace {

using namespace tarn::thumbs;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto layout = probe_image(bytes);
  if (layout.ok()) {
    if (layout->width == 0 || layout->height == 0 || layout->width > kMaxImageSide || layout->height > kMaxImageSide) {
      violated("a header past the side limit was accepted");
    }
    const std::uint64_t decoded = std::uint64_t{layout->width} * layout->height * layout->channels * (layout->bit_depth / 8);
    if (decoded > kMaxDecodedBytes) violated("a header past the memory limit was accepted");
  }
  auto png = render_thumbnail_png(bytes);
  if (!png.ok()) return 0;
  if (!layout.ok()) violated("rendered what the probe refused");
  auto back = decode_image(*png);
  if (!back.ok()) violated("the thumbnail does not read back");
  if (back->width > kThumbnailSide || back->height > kThumbnailSide) violated("the thumbnail is too large");
  if (back->channels != layout->channels || back->bit_depth != layout->bit_depth) violated("the layout changed");
  return 0;
}
