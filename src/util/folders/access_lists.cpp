#include "util/folders/access_lists.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "util/fd.hpp"
#include "util/file.hpp"

namespace tarn {
namespace folders {
namespace {

// A test's failure of the access list's read (set_access_list_fault).
struct AccessListFault {
  std::mutex mutex;
  std::function<int()> hook;
};
AccessListFault& access_list_fault() {
  static auto* fault = new AccessListFault;
  return *fault;
}

// The errno a test makes the read of an access list fail with, 0 for none.
int injected_access_list_error() {
  AccessListFault& fault = access_list_fault();
  const std::lock_guard lock(fault.mutex);
  return fault.hook ? fault.hook() : 0;
}

}  // namespace

Result<std::string, int> access_list_of(int entry, bool is_folder) {
  // The attribute is read through what was opened; an O_PATH handle reads
  // no attribute, so a folder is opened again, by ".", below it.
  UniqueFd reopened;
  if (is_folder) {
    reopened = UniqueFd(::openat(entry, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!reopened) return Failure{errno};
  }
  const int readable_fd = is_folder ? reopened.get() : entry;
  // Room for a few dozen entries first (the folders of every log line's
  // walk), the largest attribute the system keeps when that is too little.
  std::string value(256, '\0');
  ssize_t n = ::fgetxattr(readable_fd, "system.posix_acl_access", value.data(), value.size());
  if (n < 0 && errno == ERANGE) {
    value.assign(XATTR_SIZE_MAX, '\0');
    n = ::fgetxattr(readable_fd, "system.posix_acl_access", value.data(), value.size());
  }
  if (const int injected = injected_access_list_error()) {
    n = -1;
    errno = injected;
  }
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    return Failure{errno};
  }
  value.resize(static_cast<std::size_t>(n));
  return value;
}

}  // namespace folders

AccessListWriters access_list_writers(std::string_view value) {
  constexpr std::uint32_t kVersion = 2;
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  enum : std::uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  constexpr std::uint16_t kWrite = 02;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(value[at])); };
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8); };
  const auto u32 = [&](std::size_t at) {
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  };

  AccessListWriters writers;
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0 || u32(0) != kVersion) return writers;
  const std::size_t count = (value.size() - kHeader) / kEntry;
  // The mask first: it bounds the entries before it as well as after.
  std::uint16_t mask = 07;
  std::size_t masks = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeader + i * kEntry;
    if (u16(at) == kMask) {
      mask = u16(at + 2);
      ++masks;
    }
  }
  if (masks > 1) return writers;
  writers.readable = true;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeader + i * kEntry;
    const std::uint16_t tag = u16(at);
    const std::uint16_t perm = u16(at + 2);
    const std::uint32_t id = u32(at + 4);
    const bool writes = (perm & mask & kWrite) != 0;
    switch (tag) {
      case kUserObj:
      case kOther:
        break;
      case kGroupObj:
        writers.owning_group = writes;
        break;
      case kMask:
        writers.extended = true;
        break;
      case kUser:
        writers.extended = true;
        if (writes) writers.users.push_back(id);
        break;
      case kGroup:
        writers.extended = true;
        if (writes) writers.groups.push_back(id);
        break;
      default:
        writers.extended = true;
        if ((perm & kWrite) != 0) writers.unknown_writer = true;
        break;
    }
  }
  return writers;
}

namespace testing {
void set_access_list_fault(std::function<int()> hook) {
  folders::AccessListFault& fault = folders::access_list_fault();
  const std::lock_guard lock(fault.mutex);
  fault.hook = std::move(hook);
}
}  // namespace testing

}  // namespace tarn
