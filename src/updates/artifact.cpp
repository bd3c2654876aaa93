#include "updates/artifact.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "updates/minisign.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

namespace tarn::updates {

namespace {

// ---- the Debian package ----

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::size_t kArHeaderBytes = 60;

// Trimmed, an optional "+", then digits only; none on anything else or on
// overflow.
std::optional<std::uint64_t> read_member_size(std::string_view field) {
  if (!is_valid_utf8(field)) return std::nullopt;
  std::string_view text = trim(field);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The name trimmed, then every "/" taken off its end (the GNU ar style).
std::optional<std::string_view> read_member_name(std::string_view field) {
  if (!is_valid_utf8(field)) return std::nullopt;
  std::string_view name = trim(field);
  while (name.ends_with('/')) name.remove_suffix(1);
  return name;
}

// ---- the AppImage archive ----

constexpr std::size_t kReadBlock = 32 * 1024;
constexpr std::size_t kCandidateBytes = 16;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Hands the compressed bytes to the reader 32 KiB at a time.
struct MemorySource {
  std::string_view bytes;
  std::size_t offset = 0;
};

la_ssize_t read_block(archive*, void* user, const void** buffer) {
  auto& source = *static_cast<MemorySource*>(user);
  const std::size_t n = std::min(kReadBlock, source.bytes.size() - source.offset);
  *buffer = source.bytes.data() + source.offset;
  source.offset += n;
  return static_cast<la_ssize_t>(n);
}

// ---- the inflated stream ----

// The tar reader is fed the inflated bytes by a second reader (gzip into the
// raw format) through this window, which keeps the last few blocks it handed
// over. The walk reads each entry's own header from it: libarchive reports a
// contiguous file (type "7") and every unknown type as a regular file, and
// here only type "0" or a zero byte is one.
constexpr std::size_t kTarRecord = 512;
constexpr std::size_t kKeptBlocks = 4;

class InflatedWindow {
 public:
  explicit InflatedWindow(archive* gzip) : gzip_(gzip), blocks_(kKeptBlocks) {}

  // The next inflated block for the tar reader: its size, 0 at the end, -1
  // when the compressed stream is broken. The reader asks again only once it
  // is done with the block before, so the oldest kept block can be reused.
  la_ssize_t next(const void** buffer) {
    Block& block = blocks_[next_slot_];
    block.size = 0;
    const la_ssize_t n = archive_read_data(gzip_, block.bytes.data(), block.bytes.size());
    if (n < 0) return -1;
    block.start = delivered_;
    block.size = static_cast<std::size_t>(n);
    delivered_ += block.size;
    if (n > 0) next_slot_ = (next_slot_ + 1) % blocks_.size();
    *buffer = block.bytes.data();
    return n;
  }

  // The bytes at `offset` of the inflated stream; false when any of them was
  // not handed over yet or is no longer kept.
  bool copy(std::uint64_t offset, std::span<char> out) const {
    std::size_t copied = 0;
    for (const Block& block : blocks_) {
      const std::uint64_t begin = std::max(offset, block.start);
      const std::uint64_t end = std::min(offset + out.size(), block.start + block.size);
      if (begin >= end) continue;
      std::memcpy(out.data() + (begin - offset), block.bytes.data() + (begin - block.start), end - begin);
      copied += end - begin;
    }
    return copied == out.size();
  }

 private:
  struct Block {
    std::array<char, kReadBlock> bytes{};
    std::uint64_t start = 0;
    std::size_t size = 0;
  };
  archive* gzip_;
  std::vector<Block> blocks_;
  std::size_t next_slot_ = 0;
  std::uint64_t delivered_ = 0;
};

la_ssize_t read_inflated(archive* a, void* user, const void** buffer) {
  const la_ssize_t n = static_cast<InflatedWindow*>(user)->next(buffer);
  if (n < 0) archive_set_error(a, EIO, "broken compressed stream");
  return n;
}

// A header's size field as libarchive reads it when it is octal: spaces in
// front, then octal digits up to the first other byte. The base-256 form is
// never used for the small headers this is asked about.
std::optional<std::uint64_t> header_size(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) return std::nullopt;
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  std::uint64_t value = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
  return value;
}

// The type byte of the entry whose first header starts at `offset`. The
// headers that libarchive folds into the entry that follows them (long names
// and link names, extended and global attributes, Solaris ACLs, a volume
// label) are stepped over the way it steps over them. None when a header is
// no longer in the window or its size is unreadable.
std::optional<char> entry_type(const InflatedWindow& window, std::uint64_t offset) {
  std::array<char, kTarRecord> header{};
  // Each step moves forward and the window is finite, so this ends.
  for (;;) {
    if (!window.copy(offset, header)) return std::nullopt;
    const char type = header[156];
    switch (type) {
      case 'V':
        offset += kTarRecord;
        break;
      case 'A':
      case 'g':
      case 'K':
      case 'L':
      case 'x':
      case 'X': {
        const auto size = header_size(std::string_view(header.data() + 124, 12));
        if (!size) return std::nullopt;
        offset += kTarRecord + (*size + kTarRecord - 1) / kTarRecord * kTarRecord;
        break;
      }
      default:
        return type;
    }
  }
}

// Absolute, or with a ".." component anywhere ("." is harmless).
bool is_unsafe_path(std::string_view path) {
  if (path.starts_with('/')) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The text after the last "." of the last component; a name whose only "."
// is its first character has none.
bool has_appimage_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "AppImage";
}

// A regular file by its own header's type ("0" or a zero byte) and by
// libarchive's reading too, which takes hard links for regular files that
// carry a link name: those have no data of their own and are never the
// AppImage.
bool is_regular_file(archive_entry* entry, char type) {
  return (type == '0' || type == '\0') && archive_entry_filetype(entry) == AE_IFREG &&
         archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr;
}

// The entry's first 16 bytes, or fewer when the file is shorter or the read
// fails.
std::string read_candidate_head(archive* a) {
  std::array<char, kCandidateBytes> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const la_ssize_t n = archive_read_data(a, head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string(head.data(), got);
}

Status fail_with(std::string_view sentence) { return fail(std::string(sentence)); }

// The most that the accepted AppImage may inflate to.
std::atomic<std::uint64_t> inflated_cap{kMaxArtifactBytes};

// The rest of the accepted entry after its first 16 bytes; false on a read
// failure, or when the entry would grow past the cap as it inflates: the
// signed receipt bounds only the compressed bytes.
bool read_rest(archive* a, std::string& out) {
  const std::uint64_t cap = inflated_cap.load();
  std::array<char, kReadBlock> block{};
  for (;;) {
    const la_ssize_t n = archive_read_data(a, block.data(), block.size());
    if (n == 0) return true;
    if (n < 0) return false;
    if (static_cast<std::uint64_t>(n) > cap - std::min<std::uint64_t>(out.size(), cap)) return false;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
}

// The walk itself. With `keep`, the accepted AppImage's bytes are collected
// into it (and only those); without, only its first 16 bytes are read.
Status walk_archive(std::string_view bytes, std::string* keep) {
  // Nothing but gzip and tar: no other filter or format is ever tried on
  // the bytes.
  ArchivePtr gzip(archive_read_new());
  if (!gzip || archive_read_support_filter_gzip(gzip.get()) != ARCHIVE_OK ||
      archive_read_support_format_raw(gzip.get()) != ARCHIVE_OK) {
    return fail_with(kInvalidArchiveEntry);
  }
  MemorySource source{bytes};
  archive_entry* stream = nullptr;
  if (archive_read_open(gzip.get(), &source, nullptr, read_block, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(gzip.get(), &stream) != ARCHIVE_OK) {
    return fail_with(kInvalidArchiveEntry);
  }
  auto window = std::make_unique<InflatedWindow>(gzip.get());
  ArchivePtr reader(archive_read_new());
  if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open(reader.get(), window.get(), nullptr, read_inflated, nullptr) != ARCHIVE_OK) {
    return fail_with(kInvalidArchiveEntry);
  }
  std::size_t attempts = 0;
  bool found = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Counted before the header is judged, so that an archive cannot make
    // us walk past the bound with entries that fail to read.
    if (++attempts > kMaxArchiveEntries) return fail_with(kTooManyEntries);
    if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || entry == nullptr) return fail_with(kInvalidArchiveEntry);
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return fail_with(kInvalidArchiveEntry);
    const std::string_view path(raw);
    if (is_unsafe_path(path)) return fail_with(kUnsafeArchivePath);
    // The window still holds the headers just read; when it does not, the
    // entry is one no packer writes (an extension far longer than a name).
    const auto type = entry_type(*window, static_cast<std::uint64_t>(archive_read_header_position(reader.get())));
    if (!type) return fail_with(kInvalidArchiveEntry);
    if (!is_regular_file(entry, *type)) continue;
    if (!has_appimage_extension(path)) return fail_with(kUnexpectedPayload);
    std::string head = read_candidate_head(reader.get());
    if (head.size() < kCandidateBytes || !is_appimage(head)) continue;
    if (found) return fail_with(kMultipleAppImages);
    found = true;
    if (keep) {
      *keep = std::move(head);
      if (!read_rest(reader.get(), *keep)) return fail_with(kInvalidArchiveEntry);
    }
  }
  if (!found) return fail_with(kWrongPackageFormat);
  return Ok{};
}

}  // namespace

bool is_appimage(std::string_view bytes) {
  return bytes.size() >= 11 && bytes.substr(0, 4) == "\x7f" "ELF" && bytes[8] == 'A' && bytes[9] == 'I' &&
         bytes[10] == '\x02';
}

bool is_debian_package(std::string_view bytes) {
  if (bytes.size() <= kArMagic.size() || !bytes.starts_with(kArMagic)) return false;
  bool version = false;
  bool control = false;
  bool data = false;
  std::uint64_t offset = kArMagic.size();
  while (offset < bytes.size()) {
    if (bytes.size() - offset < kArHeaderBytes) return false;
    const std::string_view header = bytes.substr(offset, kArHeaderBytes);
    if (header.substr(58, 2) != "`\n") return false;
    const auto name = read_member_name(header.substr(0, 16));
    const auto size = read_member_size(header.substr(48, 10));
    if (!name || !size) return false;
    const std::uint64_t data_start = offset + kArHeaderBytes;
    if (*size > bytes.size() - data_start) return false;
    if (*name == "debian-binary") {
      version = *size == 4 && bytes.substr(data_start, 4) == "2.0\n";
    } else if (name->size() >= 11 && name->starts_with("control.tar")) {
      control = *size != 0;
    } else if (name->size() >= 8 && name->starts_with("data.tar")) {
      data = *size != 0;
    }
    // The data fits, so neither sum can overflow; the pad byte of the last
    // member may be missing.
    offset = data_start + *size + (*size % 2);
  }
  return version && control && data;
}

Status walk_appimage_archive(std::string_view bytes) { return walk_archive(bytes, nullptr); }

Result<std::string> accepted_appimage(std::string_view artifact) {
  if (!artifact.starts_with("\x1f\x8b")) {
    if (!is_appimage(artifact)) return fail(std::string(kWrongPackageFormat));
    return std::string(artifact);
  }
  std::string image;
  if (auto walked = walk_archive(artifact, &image); !walked) return fail(std::move(walked).error());
  return image;
}

namespace testing {
void set_inflated_appimage_cap(std::uint64_t bytes) { inflated_cap.store(bytes); }
}  // namespace testing

Status verify_artifact(std::string_view bytes, const Receipt& receipt, std::string_view signature_text,
                       std::string_view key_text) {
  if (auto signed_ok = verify_receipt_signature(bytes, signature_text, key_text); !signed_ok) return signed_ok;
  if (bytes.size() != receipt.bytes) return fail_with(kArtifactMismatch);
  if (hex_encode(sha256_digest(bytes)) != ascii_lower(receipt.sha256)) return fail_with(kArtifactMismatch);
  switch (receipt.package) {
    case PackageKind::deb:
      return is_debian_package(bytes) ? Status(Ok{}) : fail_with(kWrongPackageFormat);
    case PackageKind::appimage:
      if (bytes.starts_with("\x1f\x8b")) return walk_appimage_archive(bytes);
      return is_appimage(bytes) ? Status(Ok{}) : fail_with(kWrongPackageFormat);
    case PackageKind::app:
    case PackageKind::nsis:
      break;
  }
  return fail_with(kWrongPackageFormat);
}

}  // namespace tarn::updates
