// The downloaded update artifact's proof, before anything is stopped for it:
// the release signer signed these very bytes, they are the bytes the signed
// receipt describes, and they are a package of the kind this installation
// installs with nothing in it that could land outside the package.
//
// verify_artifact reads memory only: it writes no file, keeps nothing and
// takes no lock, so it may run on any thread (the installation runs it on
// the blocking pool). An AppImage archive is walked as a stream (32 KiB of
// the compressed bytes at a time, gzip and tar only, at most
// kMaxArchiveEntries entries) and never unpacked: of a candidate file only
// its first 16 bytes are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/receipt.hpp"
#include "util/result.hpp"

namespace tarn::updates {

inline constexpr std::size_t kMaxArchiveEntries = 100'000;

inline constexpr std::string_view kArtifactMismatch = "The update bytes do not match the signed acceptance receipt.";
inline constexpr std::string_view kWrongPackageFormat =
    "The signed update has the wrong package format for this installation.";
inline constexpr std::string_view kTooManyEntries = "Update archive contains too many entries.";
inline constexpr std::string_view kInvalidArchiveEntry = "Invalid update archive entry.";
inline constexpr std::string_view kUnsafeArchivePath = "Update archive contains an unsafe path.";
inline constexpr std::string_view kUnexpectedPayload = "AppImage archive contains an unexpected payload.";
inline constexpr std::string_view kMultipleAppImages = "Update archive contains multiple AppImages.";

// At least 11 bytes: the ELF magic at 0..3 and "A", "I", 0x02 at 8..10 (the
// type-2 AppImage mark).
bool is_appimage(std::string_view bytes);

// The Debian ar package: "!<arch>\n", then members whose "debian-binary" is
// "2.0\n" and whose "control.tar*" and "data.tar*" are not empty.
bool is_debian_package(std::string_view bytes);

// The gzip tar that carries an AppImage: nothing when exactly one regular
// "*.AppImage" file whose first 16 bytes pass is_appimage is found, else the
// first failure's sentence (kWrongPackageFormat when none is found). Only a
// header of type "0" or a zero byte is a regular file; every other type is
// skipped. An entry whose extension headers run longer than the walk keeps
// of the inflated stream (96 KiB at least) is kInvalidArchiveEntry.
Status walk_appimage_archive(std::string_view bytes);

// The AppImage that the walk accepts: the artifact itself when it is no
// archive, else a copy of the archive's one accepted entry (the same walk,
// never any other entry); the walk's sentence otherwise. The copy is bounded
// by kMaxArtifactBytes, like the download: an entry declared or inflating
// larger is kInvalidArchiveEntry.
Result<std::string> accepted_appimage(std::string_view artifact);

// In this order, the first failure ending it: the signature over the bytes
// (verify_receipt_signature's sentences), the receipt's length and SHA-256
// (kArtifactMismatch), then the package format of the receipt
// (kWrongPackageFormat or the archive walk's sentences).
Status verify_artifact(std::string_view bytes, const Receipt& receipt, std::string_view signature_text,
                       std::string_view key_text);

namespace testing {
// Replaces the bound of accepted_appimage's copy (kMaxArtifactBytes). Only
// test targets call this.
void set_inflated_appimage_cap(std::uint64_t bytes);
}  // namespace testing

}  // namespace tarn::updates
