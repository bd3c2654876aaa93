// The artifact's proof: the signature before anything else, the receipt's
// length and digest, the Debian ar walk and the AppImage archive walk, each
// row with the sentence it must answer.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "updates/artifact.hpp"
#include "updates/artifact_fixture.hpp"
#include "updates/minisign.hpp"
#include "updates/signer.hpp"

namespace tarn::updates {
namespace {

using test::ArMember;
using test::EntryKind;
using test::TarEntry;

// Concatenates `piece` `times` times. The AppImage table uses it to build a 200,000-byte path out
// of "d/" pieces.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The answer of verify_artifact as one comparable text.
std::string outcome(const Status& status) { return status ? "ok" : status.error(); }

// Signs and describes `bytes` correctly, then verifies them.
std::string verify_signed(const test::TestSigner& signer, const std::string& bytes, PackageKind package) {
  // The receipt and the signature both come from `bytes`, and the signer's own key is used.
  // Signature, length and digest therefore all match, which leaves the package format as the only
  // step that can fail.
  return outcome(verify_artifact(bytes, test::receipt_for(bytes, package), signer.signature_text(bytes),
                                 signer.key_text()));
}

// Each row changes one input to verify_artifact. Together they show the order of the checks: the
// signature is judged first, then the length and digest against the receipt, and only then whether
// the bytes are of the receipt's package kind.
TEST(ArtifactVerification, SignatureLengthAndDigestComeBeforeTheFormat) {
  const test::TestSigner signer;
  const test::TestSigner stranger;
  const std::string deb = test::debian_package();
  const Receipt receipt = test::receipt_for(deb, PackageKind::deb);
  const std::string signature = signer.signature_text(deb);
  std::string last_changed = deb;
  // Flips the lowest bit of the final byte. This changes both the signed content and the digest
  // while the length stays the same.
  last_changed.back() = static_cast<char>(last_changed.back() ^ 1);
  Receipt longer = receipt;
  longer.bytes += 1;
  // The receipt with one hexadecimal digit of its digest changed.
  auto digit_changed = [&](std::size_t index) {
    Receipt changed = receipt;
    // Writing '1' over a '0', and '0' over anything else, guarantees the digit differs from what
    // it was.
    changed.sha256[index] = changed.sha256[index] == '0' ? '1' : '0';
    return changed;
  };
  const Receipt other_digest = digit_changed(0);
  Receipt upper_digest = receipt;
  // A digest in upper case is expected to verify, so case alone never causes a mismatch.
  for (char& c : upper_digest.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Receipt upper_last_changed = digit_changed(63);
  // The digit is changed first and then the digest is upper-cased, so the mismatch cannot come
  // from case folding.
  for (char& c : upper_last_changed.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Receipt short_digest = receipt;
  // Both the 63-digit and the 65-digit digests must fail, not only a wrong digit.
  short_digest.sha256.pop_back();
  Receipt long_digest = receipt;
  long_digest.sha256 += '0';
  Receipt appimage_kind = receipt;
  // Bytes and signature are unchanged; only the declared kind differs, so the format step is what
  // refuses it.
  appimage_kind.package = PackageKind::appimage;
  // Signed, and described by its receipt, but not a package at all: the
  // format step must still be reached and refuse it.
  const std::string not_a_package = "plain bytes that are no package";

  struct Row {
    const char* name;
    std::string bytes;
    Receipt receipt;
    std::string signature;
    std::string key;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"good", deb, receipt, signature, signer.key_text(), "ok"},
      {"upper-case receipt digest", deb, upper_digest, signature, signer.key_text(), "ok"},
      // The length and digest would fail too: the signature is judged first.
      {"last byte changed", last_changed, receipt, signature, signer.key_text(),
       std::string(kSignatureDidNotVerify)},
      {"another key", deb, receipt, signature, stranger.key_text(), std::string(kSignatureDidNotVerify)},
      {"unreadable signature", deb, receipt, "not base64!", signer.key_text(),
       std::string(kInvalidSignatureEncoding)},
      {"length differs", deb, longer, signature, signer.key_text(), std::string(kArtifactMismatch)},
      {"digest differs", deb, other_digest, signature, signer.key_text(), std::string(kArtifactMismatch)},
      {"digest differs in digit 17 only", deb, digit_changed(16), signature, signer.key_text(),
       std::string(kArtifactMismatch)},
      {"digest differs in a middle digit only", deb, digit_changed(31), signature, signer.key_text(),
       std::string(kArtifactMismatch)},
      {"digest differs in the last digit only", deb, digit_changed(63), signature, signer.key_text(),
       std::string(kArtifactMismatch)},
      {"upper-case digest differing in the last digit", deb, upper_last_changed, signature, signer.key_text(),
       std::string(kArtifactMismatch)},
      {"digest missing its last digit", deb, short_digest, signature, signer.key_text(),
       std::string(kArtifactMismatch)},
      {"digest with a digit too many", deb, long_digest, signature, signer.key_text(),
       std::string(kArtifactMismatch)},
      {"deb bytes as appimage", deb, appimage_kind, signature, signer.key_text(), std::string(kWrongPackageFormat)},
      {"no package", not_a_package, test::receipt_for(not_a_package, PackageKind::deb),
       signer.signature_text(not_a_package), signer.key_text(), std::string(kWrongPackageFormat)},
  };
  // The row's name is printed with any failing expectation.
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(verify_artifact(row.bytes, row.receipt, row.signature, row.key)), row.expected) << row.name;
  }
}

// Builds Debian packages, each with one header or member altered, and expects either "ok" or
// kWrongPackageFormat. The signature and receipt are valid every time.
TEST(ArtifactVerification, DebianPackageTable) {
  const test::TestSigner signer;
  // Starts from the three default members, lets `change` edit the one at `index` (0 debian-binary,
  // 1 control, 2 data), and then writes the ar.
  auto with = [](std::size_t index, auto change) {
    std::vector<ArMember> members = test::debian_members();
    change(members[index]);
    return test::ar_archive(members);
  };
  // The members in `extra_first` go before the default three, and those in `extra_last` go after
  // them.
  auto plus = [](std::vector<ArMember> extra_first, std::vector<ArMember> extra_last = {}) {
    std::vector<ArMember> members = std::move(extra_first);
    for (ArMember& m : test::debian_members()) members.push_back(std::move(m));
    for (ArMember& m : extra_last) members.push_back(std::move(m));
    return test::ar_archive(members);
  };
  const std::string wrong(kWrongPackageFormat);
  // The last member odd-sized and its pad byte left off.
  std::vector<ArMember> unpadded = test::debian_members("odd");
  // "odd" is 3 bytes long, so ar would add a pad byte. A file that ends without that pad must
  // still be accepted.
  unpadded.back().pad = false;
  std::string bad_terminator = test::debian_package();
  // Offset 8 skips the magic, and offset 58 of the first 60-byte header is the first byte of its
  // terminator, here replaced by an apostrophe.
  bad_terminator[8 + 58] = '\'';

  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // From the rows: a size field may carry a leading plus sign or spaces, but not a minus sign, a
  // letter or a blank. These are refused: a size past the end, any debian-binary other than
  // exactly "2.0\n" (including a later one that overwrites it), a missing or empty data or control
  // member, a broken header, and broken magic. Names may end in "/", member order is free, and
  // extra members are allowed.
  const std::vector<Row> rows = {
      {"minimal package", test::debian_package(), "ok"},
      {"GNU names ending in /", with(0, [](ArMember& m) { m.name = "debian-binary/"; }), "ok"},
      {"all names ending in /",
       test::ar_archive({{"debian-binary/", "2.0\n"}, {"control.tar.gz/", "c"}, {"data.tar.zst/", "d"}}), "ok"},
      {"size field +4", with(0, [](ArMember& m) { m.size_field = "+4"; }), "ok"},
      {"size field with spaces around", with(0, [](ArMember& m) { m.size_field = "  4"; }), "ok"},
      {"size field -4", with(0, [](ArMember& m) { m.size_field = "-4"; }), wrong},
      {"size field 4a", with(0, [](ArMember& m) { m.size_field = "4a"; }), wrong},
      {"size field blank", with(0, [](ArMember& m) { m.size_field = ""; }), wrong},
      {"size field + alone", with(0, [](ArMember& m) { m.size_field = "+"; }), wrong},
      {"size past the end", with(2, [](ArMember& m) { m.size_field = "999999"; }), wrong},
      {"odd member then the even offset", plus({{"_extra", "odd"}}), "ok"},
      {"odd last member without its pad", test::ar_archive(unpadded), "ok"},
      {"other members in any order",
       test::ar_archive({{"data.tar.xz", "d"}, {"_gpgorigin", "sig"}, {"control.tar", "c"}, {"debian-binary", "2.0\n"}}),
       "ok"},
      {"2.0 without the line feed", with(0, [](ArMember& m) { m.data = "2.0"; }), wrong},
      {"3.0 with the line feed", with(0, [](ArMember& m) { m.data = "3.0\n"; }), wrong},
      {"later debian-binary overwrites", plus({}, {{"debian-binary", "3.0\n"}}), wrong},
      {"no data member", test::ar_archive({{"debian-binary", "2.0\n"}, {"control.tar.xz", "c"}}), wrong},
      {"empty data member", test::debian_package(""), wrong},
      {"data.tar exactly", with(2, [](ArMember& m) { m.name = "data.tar"; }), "ok"},
      {"data.ta is not a data member", with(2, [](ArMember& m) { m.name = "data.ta"; }), wrong},
      {"empty control member", with(1, [](ArMember& m) { m.data.clear(); }), wrong},
      {"header without its terminator", bad_terminator, wrong},
      {"truncated header", test::debian_package().substr(0, 8 + 30), wrong},
      {"magic only", "!<arch>\n", wrong},
      {"not an ar archive", "!<arch>x" + test::debian_package().substr(8), wrong},
  };
  for (const Row& row : rows) EXPECT_EQ(verify_signed(signer, row.bytes, PackageKind::deb), row.expected) << row.name;
}

// The walker must accept what the system's ar writes (GNU style names).
TEST(ArtifactVerification, PackageWrittenByTheSystemArchiver) {
  const tarn::testing::TempDir dir;
  const std::filesystem::path root = dir.path();
  tarn::testing::write_text(root / "debian-binary", "2.0\n");
  tarn::testing::write_text(root / "control.tar.xz", "control-bytes");
  tarn::testing::write_text(root / "data.tar.xz", "odd");
  // Runs the system ar inside the temporary directory, with stderr discarded; `r` adds the files
  // and `c` creates the archive without a message. The files match debian_members with "odd" as
  // data, so the archiver has to write a pad byte.
  const std::string command = "cd '" + root.string() +
                              "' && ar rc package.deb debian-binary control.tar.xz data.tar.xz 2>/dev/null";
  // Fails when no ar is installed or when it exits with a non-zero status.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = tarn::testing::read_text(root / "package.deb");
  // More than the 8-byte magic, so at least one member was written.
  ASSERT_GT(bytes.size(), 8u);
  const test::TestSigner signer;
  EXPECT_EQ(verify_signed(signer, bytes, PackageKind::deb), "ok");
}

// An AppImage artifact is either a bare AppImage or a gzip tar holding exactly one. The rows cover
// the ELF mark and type, entry names and paths, link kinds, tar type bytes, extension headers, and
// broken streams.
TEST(ArtifactVerification, AppImageTable) {
  const test::TestSigner signer;
  const std::string app = test::fake_appimage();
  // tgz writes ustar with its end marker and gzips it; tgz2 lets the row pick the tar format.
  auto tgz = [](std::vector<TarEntry> entries) { return test::gzip_bytes(test::tar_archive(entries)); };
  auto tgz2 = [](std::vector<TarEntry> entries, test::TarFormat format) {
    return test::gzip_bytes(test::tar_archive(entries, true, format));
  };
  const TarEntry folder{"tarn/", EntryKind::directory};
  const TarEntry image{"tarn/Tarn_Agent-x86_64.AppImage", EntryKind::file, app};
  std::string broken_header = test::tar_archive({folder, image});
  // XOR with 0x11 changes the stored checksum, so it no longer matches the first header's sum.
  broken_header[148] = static_cast<char>(broken_header[148] ^ 0x11);  // the first header's checksum
  // Also cut in half for the row that tests a truncated stream.
  const std::string whole = tgz({folder, image});
  // The archive with its last entry's type byte rewritten.
  auto retyped = [](std::vector<TarEntry> entries, char type, test::TarFormat format = test::TarFormat::ustar) {
    std::string tar = test::tar_archive(entries, true, format);
    test::set_last_entry_type(tar, entries.back().data.size(), type);
    return test::gzip_bytes(tar);
  };
  // A name too long for the ustar header, so that an extension header
  // carries it.
  const TarEntry long_image{"tarn/" + std::string(120, 'a') + ".AppImage", EntryKind::file, app};

  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // From the rows: only names that end in ".AppImage" with something before the extension count,
  // and links never count. An absolute path or a ".." component anywhere is unsafe, but ".."
  // inside a name is not. A zero type byte is accepted, while '7' or an unknown type is refused
  // only on the AppImage itself. The pax path of 200,010 bytes is more than the 131,072 bytes the
  // walk keeps, so that entry is unreadable.
  const std::vector<Row> rows = {
      {"bare AppImage", app, "ok"},
      {"type-1 AppImage", test::fake_appimage(4096, '\x01'), std::string(kWrongPackageFormat)},
      {"ELF without the mark", std::string("\x7f" "ELF", 4) + std::string(60, '\0'), std::string(kWrongPackageFormat)},
      {"too short to be one", app.substr(0, 10), std::string(kWrongPackageFormat)},
      {"one AppImage in a subfolder", whole, "ok"},
      {"with ./ in front", tgz({{"./tarn/", EntryKind::directory}, {"./tarn/./x.AppImage", EntryKind::file, app}}),
       "ok"},
      {"plus a README", tgz({folder, image, {"tarn/README", EntryKind::file, "read me"}}),
       std::string(kUnexpectedPayload)},
      {"plus a second AppImage", tgz({folder, image, {"other.AppImage", EntryKind::file, app}}),
       std::string(kMultipleAppImages)},
      {"lower-case extension", tgz({{"tarn.appimage", EntryKind::file, app}}), std::string(kUnexpectedPayload)},
      {"name that is only the extension", tgz({{"dir/.AppImage", EntryKind::file, app}}),
       std::string(kUnexpectedPayload)},
      {"directory climbing out", tgz({{"../up/", EntryKind::directory}, image}), std::string(kUnsafeArchivePath)},
      {"directory at the root", tgz({image, {"/etc/", EntryKind::directory}}), std::string(kUnsafeArchivePath)},
      {"link climbing out", tgz({image, {"a/../../x", EntryKind::symlink, "", "target"}}),
       std::string(kUnsafeArchivePath)},
      {"link at the root", tgz({{"/usr/bin/x", EntryKind::symlink, "", "y"}, image}), std::string(kUnsafeArchivePath)},
      {"dots inside a name are no climb", tgz({{"a..b/", EntryKind::directory}, image}), "ok"},
      {"links are never the AppImage",
       tgz({image, {"link.AppImage", EntryKind::symlink, "", image.path},
            {"hard.AppImage", EntryKind::hardlink, "", image.path}}),
       "ok"},
      {"only a hard link", tgz({{"hard.AppImage", EntryKind::hardlink, "", "elsewhere.AppImage"}}),
       std::string(kWrongPackageFormat)},
      {"10-byte AppImage-named file", tgz({{"short.AppImage", EntryKind::file, app.substr(0, 10)}}),
       std::string(kWrongPackageFormat)},
      {"AppImage-named file that is no AppImage", tgz({{"x.AppImage", EntryKind::file, std::string(64, 'x')}}),
       std::string(kWrongPackageFormat)},
      {"AppImage with a zero type byte", retyped({folder, image}, '\0'), "ok"},
      {"AppImage as a contiguous file (type 7)", retyped({folder, image}, '7'), std::string(kWrongPackageFormat)},
      {"AppImage of an unknown type", retyped({folder, image}, 'Q'), std::string(kWrongPackageFormat)},
      {"README of type 7 beside the AppImage",
       retyped({folder, image, {"tarn/README", EntryKind::file, "read me"}}, '7'), "ok"},
      {"long name through a pax header", tgz2({long_image}, test::TarFormat::pax), "ok"},
      {"long name through a pax header, type 7", retyped({long_image}, '7', test::TarFormat::pax),
       std::string(kWrongPackageFormat)},
      {"long name through a GNU header", tgz2({long_image}, test::TarFormat::gnu), "ok"},
      {"long name through a GNU header, type 7", retyped({long_image}, '7', test::TarFormat::gnu),
       std::string(kWrongPackageFormat)},
      // The walk keeps only the last 128 KiB of the inflated stream.
      {"extension header longer than the walk keeps",
       tgz2({{repeated("d/", 100'000) + "x.AppImage", EntryKind::file, app}},
            test::TarFormat::pax),
       std::string(kInvalidArchiveEntry)},
      {"empty archive", tgz({}), std::string(kWrongPackageFormat)},
      {"broken header", test::gzip_bytes(broken_header), std::string(kInvalidArchiveEntry)},
      {"gzip of something else", test::gzip_bytes(std::string(2048, 'z')), std::string(kInvalidArchiveEntry)},
      {"gzip stream cut short", whole.substr(0, whole.size() / 2), std::string(kInvalidArchiveEntry)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(verify_signed(signer, row.bytes, PackageKind::appimage), row.expected) << row.name;
  }
}

// The entry limit counts each attempt to read a header, failed ones included. A broken header just
// past the limit therefore reports kTooManyEntries, while the same broken header earlier reports
// kInvalidArchiveEntry.
TEST(ArtifactVerification, EntryBoundCountsEveryHeaderAttempt) {
  const test::TestSigner signer;
  std::vector<TarEntry> entries;
  entries.reserve(kMaxArchiveEntries + 1);
  // kMaxArchiveEntries − 1 directories plus the AppImage below make exactly kMaxArchiveEntries
  // entries; the row names assume that bound is 100,000.
  for (std::size_t i = 0; i + 1 < kMaxArchiveEntries; ++i) entries.push_back({"d" + std::to_string(i) + "/", EntryKind::directory});
  entries.push_back({"tarn.AppImage", EntryKind::file, test::fake_appimage()});
  const std::string at_bound = test::tar_archive(entries);
  // One entry over the bound.
  entries.push_back({"extra/", EntryKind::directory});
  const std::string past_bound = test::tar_archive(entries);
  // The bound's worth of good entries, then a header that cannot be read.
  std::string broken_extra = at_bound.substr(0, at_bound.size() - 1024) + std::string(512, '\x5a') +
                             std::string(1024, '\0');

  struct Row {
    const char* name;
    std::string tar;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"100,000 entries", at_bound, "ok"},
      {"100,001 entries", past_bound, std::string(kTooManyEntries)},
      {"100,001st entry broken", broken_extra, std::string(kTooManyEntries)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(verify_signed(signer, test::gzip_bytes(row.tar), PackageKind::appimage), row.expected) << row.name;
  }
  // The same broken header before the bound is an unreadable entry.
  const std::string early = test::tar_archive({{"a/", EntryKind::directory}}, false) + std::string(512, '\x5a');
  EXPECT_EQ(verify_signed(signer, test::gzip_bytes(early), PackageKind::appimage), std::string(kInvalidArchiveEntry));
}

}  // namespace
}  // namespace tarn::updates
