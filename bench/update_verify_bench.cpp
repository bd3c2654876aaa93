// How long the update artifact's proof takes for a large artifact: a
// 256 MiB Debian package and a 256 MiB AppImage in a gzip tar (its content
// incompressible, so the archive is as large as its image). Each figure is
// the whole verify_artifact (signature, length, SHA-256, format), the best
// of a few runs; the parts are printed beside it.
//
//   build/bench/update_verify_bench [--runs N] [--mib N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/artifact.hpp"
#include "updates/artifact_fixture.hpp"
#include "updates/minisign.hpp"
#include "updates/signer.hpp"
#include "util/encoding.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes no compressor can shrink, fast to make.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed | 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int b = 0; b < 8; ++b) out[i + static_cast<std::size_t>(b)] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void measure(const char* name, const std::string& artifact, tarn::updates::PackageKind kind, int runs,
             const tarn::test::TestSigner& signer) {
  const tarn::updates::Receipt receipt = tarn::test::receipt_for(artifact, kind);
  const std::string signature = signer.signature_text(artifact);
  const std::string key = signer.key_text();
  bool ok = true;
  const double whole = best_ms(runs, [&] {
    ok = ok && tarn::updates::verify_artifact(artifact, receipt, signature, key).ok();
  });
  const double sig = best_ms(runs, [&] { (void)tarn::updates::verify_receipt_signature(artifact, signature, key); });
  const double digest = best_ms(runs, [&] { (void)tarn::sha256_digest(artifact); });
  const double format = best_ms(runs, [&] {
    if (kind == tarn::updates::PackageKind::deb) {
      (void)tarn::updates::is_debian_package(artifact);
    } else {
      (void)tarn::updates::walk_appimage_archive(artifact);
    }
  });
  std::printf("%-28s %8.1f MiB  verify_artifact %8.1f ms  (signature %7.1f, sha256 %7.1f, format %7.1f)%s\n", name,
              static_cast<double>(artifact.size()) / (1024.0 * 1024.0), whole, sig, digest, format,
              ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::size_t mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--mib") mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
  }
  const std::size_t size = mib * 1024 * 1024;
  const tarn::test::TestSigner signer;

  const std::string deb = tarn::test::debian_package(noise(size, 0x9e3779b97f4a7c15ull));
  measure("deb", deb, tarn::updates::PackageKind::deb, runs, signer);

  std::string image = tarn::test::fake_appimage(16);
  image += noise(size - image.size() - 64 * 1024, 0xd1b54a32d192ed03ull);
  const std::string archive = tarn::test::gzip_bytes(tarn::test::tar_archive(
      {{"tarn/", tarn::test::EntryKind::directory}, {"tarn/Tarn_Agent-x86_64.AppImage", tarn::test::EntryKind::file, image}}));
  measure("appimage tar.gz", archive, tarn::updates::PackageKind::appimage, runs, signer);
  return 0;
}
