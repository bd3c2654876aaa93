/*
 * Builds update artifacts in memory for the tests. Ar archives are put together byte by byte, so
 * any header field can be written wrong on purpose. Tar archives and gzip streams go through
 * libarchive writers, whose output callback appends to a std::string. write_entry turns one
 * TarEntry into a header and its data, and tar_archive drives it over a whole list.
 * set_last_entry_type patches a finished, uncompressed tar in place, so it has to run before
 * gzip_bytes compresses that tar. receipt_for takes the digest and length from whatever artifact
 * bytes it is given.
 */
#include "updates/artifact_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#include "util/encoding.hpp"

namespace tarn::test {

namespace {

// Frees the writer when the owning pointer goes out of scope, so a throw from check releases it as
// well.
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using WriterPtr = std::unique_ptr<archive, WriterDeleter>;

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

// The write callback registered by archive_write_open: `user` is the std::string passed as client
// data. Returning the full length tells libarchive that every byte was taken.
la_ssize_t append_out(archive*, void* user, const void* buffer, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// ARCHIVE_OK and ARCHIVE_WARN pass. ARCHIVE_FAILED and ARCHIVE_FATAL are both below ARCHIVE_WARN,
// so they throw with the writer's own message.
void check(int r, archive* a) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(std::string("archive writer: ") + archive_error_string(a));
}

// A field of exactly `width` bytes, space padded.
std::string field(std::string_view text, std::size_t width) {
  // Longer text is cut to `width`. For example, "debian-binary" (13 bytes) in the 16-byte name
  // field gets three trailing spaces.
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

void write_entry(archive* a, const TarEntry& item) {
  EntryPtr entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), item.path.c_str());
  // A fixed mtime, so the archive bytes do not depend on the clock.
  archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
  switch (item.kind) {
    case EntryKind::file:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0755);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
      break;
    case EntryKind::directory:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      break;
    case EntryKind::symlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_set_symlink(entry.get(), item.target.c_str());
      break;
    // A hard link is written as a regular file that names its target and has no size set, so no
    // data follows its header.
    case EntryKind::hardlink:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0755);
      archive_entry_set_hardlink(entry.get(), item.target.c_str());
      break;
  }
  // The header must be written before any data for the entry.
  check(archive_write_header(a, entry.get()), a);
  // Only a non-empty file gets a data write; directories, links and empty files end at their
  // header.
  if (item.kind == EntryKind::file && !item.data.empty()) {
    if (archive_write_data(a, item.data.data(), item.data.size()) != static_cast<la_ssize_t>(item.data.size())) {
      throw std::runtime_error("archive writer: short data");
    }
  }
}

}  // namespace

std::string fake_appimage(std::size_t size, char type) {
  // At least 16 bytes are allocated so the identification bytes below always fit; the string is
  // cut back to `size` at the end. For example, size 10 keeps only the first ten of these bytes.
  std::string bytes(std::max<std::size_t>(size, 16), '\0');
  // Bytes from offset 16 on cycle through 23 letters, starting at 'a'.
  for (std::size_t i = 16; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  bytes.replace(0, 4, "\x7f" "ELF");
  // The ELF identification's class, data-encoding and version bytes, which follow the four magic
  // bytes.
  bytes[4] = 2;
  bytes[5] = 1;
  bytes[6] = 1;
  // Bytes 8 and 9 hold "AI", and byte 10 holds the type that the AppImage checks read.
  bytes[8] = 'A';
  bytes[9] = 'I';
  bytes[10] = type;
  bytes.resize(size);
  return bytes;
}

std::string ar_archive(const std::vector<ArMember>& members) {
  // The global magic is 8 bytes long, so the first member header starts at offset 8.
  std::string out = "!<arch>\n";
  for (const ArMember& m : members) {
    // The fields add up to the 60-byte member header: 16 name, 12 mtime, 6 owner, 6 group, 8 mode
    // and 10 size bytes, then the two-byte terminator.
    out += field(m.name, 16);
    out += field("1700000000", 12);
    out += field("0", 6);
    out += field("0", 6);
    out += field("100644", 8);
    // The override lets a test write a size that disagrees with the data or is not a plain decimal
    // number.
    out += field(m.size_field ? *m.size_field : std::to_string(m.data.size()), 10);
    out += "`\n";
    out += m.data;
    // Ar keeps each member at an even offset. Setting pad to false leaves the byte out, so a test
    // can check that readers tolerate its absence.
    if (m.pad && m.data.size() % 2 == 1) out += '\n';
  }
  return out;
}

std::vector<ArMember> debian_members(std::string data) {
  // The order is debian-binary, then control, then data, so index 0, 1 and 2 address them in that
  // order.
  return {{"debian-binary", "2.0\n"}, {"control.tar.xz", "control-bytes"}, {"data.tar.xz", std::move(data)}};
}

std::string debian_package(std::string data) { return ar_archive(debian_members(std::move(data))); }

std::string tar_archive(const std::vector<TarEntry>& entries, bool end_marker, TarFormat format) {
  std::string out;
  {
    // The inner block frees the writer before `out` is trimmed and returned.
    WriterPtr writer(archive_write_new());
    switch (format) {
      case TarFormat::ustar:
        check(archive_write_set_format_ustar(writer.get()), writer.get());
        break;
      case TarFormat::pax:
        check(archive_write_set_format_pax_restricted(writer.get()), writer.get());
        break;
      case TarFormat::gnu:
        check(archive_write_set_format_gnutar(writer.get()), writer.get());
        break;
    }
    check(archive_write_add_filter_none(writer.get()), writer.get());
    // With 512-byte blocks nothing is padded beyond the two zero records. The end-marker trim
    // below and set_last_entry_type both count on this.
    check(archive_write_set_bytes_per_block(writer.get(), 512), writer.get());
    check(archive_write_open(writer.get(), &out, nullptr, append_out, nullptr), writer.get());
    for (const TarEntry& e : entries) write_entry(writer.get(), e);
    check(archive_write_close(writer.get()), writer.get());
  }
  // The end marker is the final 1024 bytes, two zero records of 512 bytes each.
  if (!end_marker) out.resize(out.size() - 1024);
  return out;
}

void set_last_entry_type(std::string& tar, std::size_t data_size, char type) {
  constexpr std::size_t kRecord = 512;
  // Rounds the data up to whole records: 4096 bytes take 8 records, 5 bytes take 1, and 0 bytes
  // take 0.
  const std::size_t data_records = (data_size + kRecord - 1) / kRecord;
  if (tar.size() < (3 + data_records) * kRecord) throw std::runtime_error("tar too short for its last entry");
  // Counting back from the end: two zero records, the data records, and the header record itself.
  // For 4096 bytes of data the header starts 11 × 512 = 5632 bytes before the end. A pax or GNU
  // extension header lies earlier, so this finds the entry's own header.
  const std::size_t header = tar.size() - (3 + data_records) * kRecord;
  // Offset 156 of a tar header is the type flag.
  tar[header + 156] = type;
  // The checksum counts its own field as eight spaces.
  tar.replace(header + 148, 8, 8, ' ');
  unsigned sum = 0;
  // The checksum is the unsigned sum of all 512 header bytes.
  for (std::size_t i = 0; i < kRecord; ++i) sum += static_cast<unsigned char>(tar[header + i]);
  char digits[8] = {};
  // Writes six octal digits, most significant first, followed by a NUL and a space, filling the
  // 8-byte field at offset 148.
  for (int i = 5; i >= 0; --i, sum >>= 3) digits[i] = static_cast<char>('0' + (sum & 7));
  digits[6] = '\0';
  digits[7] = ' ';
  tar.replace(header + 148, 8, digits, 8);
}

std::string gzip_bytes(std::string_view bytes) {
  std::string out;
  WriterPtr writer(archive_write_new());
  // The raw format with a single entry makes the output the gzip of `bytes` alone, and a block
  // size of 1 adds no padding after it.
  check(archive_write_set_format_raw(writer.get()), writer.get());
  check(archive_write_add_filter_gzip(writer.get()), writer.get());
  check(archive_write_set_bytes_per_block(writer.get(), 1), writer.get());
  check(archive_write_open(writer.get(), &out, nullptr, append_out, nullptr), writer.get());
  EntryPtr entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), "raw");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  check(archive_write_header(writer.get(), entry.get()), writer.get());
  if (!bytes.empty()) archive_write_data(writer.get(), bytes.data(), bytes.size());
  check(archive_write_close(writer.get()), writer.get());
  return out;
}

updates::Receipt receipt_for(std::string_view artifact, updates::PackageKind package) {
  updates::Receipt receipt;
  receipt.schema = 1;
  receipt.version = "0.3.0";
  receipt.build = 21;
  receipt.platform = "linux-x86_64";
  receipt.package = package;
  // The artifact name follows the package kind.
  receipt.artifact = package == updates::PackageKind::deb ? "tarn-agent_0.3.0_amd64.deb" : "tarn-agent.AppImage";
  // The lower-case hexadecimal SHA-256 of the artifact, while `bytes` holds its length, so
  // verification against this receipt succeeds on both.
  receipt.sha256 = hex_encode(sha256_digest(artifact));
  receipt.bytes = artifact.size();
  receipt.source_commit = std::string(40, '0');
  receipt.accepted = true;
  receipt.acceptance_receipt_sha256 = std::string(64, 'b');
  return receipt;
}

}  // namespace tarn::test
