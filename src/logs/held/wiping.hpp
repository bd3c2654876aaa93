// Buffers wiped when they are freed. Every buffer of the held search that
// holds a piece of a value, or of a form of one, comes from here: it is
// wiped before the heap gets it back, growths included.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tarn::logs::held {

template <class T>
struct Wiping {
  using value_type = T;
  Wiping() = default;
  template <class U>
  Wiping(const Wiping<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ::explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const Wiping&, const Wiping&) { return true; }
};

template <class T>
using WipedVector = std::vector<T, Wiping<T>>;
using Bytes = WipedVector<char>;

inline std::string_view view(const Bytes& b) { return {b.data(), b.size()}; }

}  // namespace tarn::logs::held
