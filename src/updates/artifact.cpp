#include "updates/artifact.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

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

// Libarchive reports hard links as regular files that carry a link name;
// they have no data of their own and are never the AppImage.
bool is_regular_file(archive_entry* entry) {
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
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

// The rest of the accepted entry after its first 16 bytes; false on a read
// failure.
bool read_rest(archive* a, std::string& out) {
  std::array<char, kReadBlock> block{};
  for (;;) {
    const la_ssize_t n = archive_read_data(a, block.data(), block.size());
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
}

// The walk itself. With `keep`, the accepted AppImage's bytes are collected
// into it (and only those); without, only its first 16 bytes are read.
Status walk_archive(std::string_view bytes, std::string* keep) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return fail_with(kInvalidArchiveEntry);
  // Nothing but gzip and tar: no other filter or format is ever tried on
  // the bytes.
  if (archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
    return fail_with(kInvalidArchiveEntry);
  }
  MemorySource source{bytes};
  if (archive_read_open(reader.get(), &source, nullptr, read_block, nullptr) != ARCHIVE_OK) {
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
    if (!is_regular_file(entry)) continue;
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
