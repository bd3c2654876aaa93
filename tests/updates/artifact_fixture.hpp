// Update artifacts made by test code: Debian ar packages (member by member,
// with any header field), gzip tars written by libarchive (any entry type,
// any path, the end marker optional, raw bytes appended), fake AppImages,
// and the receipt that describes a given artifact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/receipt.hpp"

namespace tarn::test {

// ELF magic with "AI" and 0x02 at bytes 8..10, padded to `size` bytes
// (at least 16) with a repeating pattern.
std::string fake_appimage(std::size_t size = 4096, char type = '\x02');

struct ArMember {
  std::string name;  // written into the 16-byte name field as it is
  std::string data;
  std::optional<std::string> size_field;  // the 10-byte field; default: the data's size
  bool pad = true;                         // the pad byte after odd-sized data
};

// "!<arch>\n" and the members, each with a 60-byte header.
std::string ar_archive(const std::vector<ArMember>& members);

// The three members of a minimal Debian package; `data` fills data.tar.xz.
std::vector<ArMember> debian_members(std::string data = "payload-bytes");
std::string debian_package(std::string data = "payload-bytes");

enum class EntryKind { file, directory, symlink, hardlink };

struct TarEntry {
  std::string path;
  EntryKind kind = EntryKind::file;
  std::string data;    // a file's contents
  std::string target;  // a link's target
};

enum class TarFormat { ustar, pax, gnu };

// An archive in 512-byte records, with or without its two zero records at the
// end. Pax and GNU write a long path through an extension header ("x" or "L")
// in front of the entry's own header.
std::string tar_archive(const std::vector<TarEntry>& entries, bool end_marker = true,
                        TarFormat format = TarFormat::ustar);
// Rewrites the type byte of the last entry's own header, which holds
// `data_size` bytes of data, and its checksum; `tar` ends with both zero
// records.
void set_last_entry_type(std::string& tar, std::size_t data_size, char type);
// One gzip member holding `bytes`.
std::string gzip_bytes(std::string_view bytes);

// A receipt of the package kind that matches the artifact's length and
// SHA-256 (lower-case).
updates::Receipt receipt_for(std::string_view artifact, updates::PackageKind package);

}  // namespace tarn::test
