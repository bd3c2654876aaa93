// A value or the reason there is none. Failures travel as values through the
// whole host; this is the small stand-in for std::expected (C++23).
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarn {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure(E) -> Failure<E>;

inline Failure<std::string> fail(std::string text) { return Failure<std::string>{std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result>, int> = 0>
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(implicit)
  template <class G>
  Result(Failure<G> failure) : data_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return data_.index() == 0; }
  // Absent for Result<bool>: `if (!r)` there would read as "false" while it
  // means "failed"; such callers name `.ok()` and `.value()`.
  explicit operator bool() const noexcept
    requires(!std::is_same_v<std::remove_cv_t<T>, bool>)
  {
    return ok();
  }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(data_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> data_;
};

// Result<void>: success carries nothing.
struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Ok) {}  // NOLINT(implicit)
  template <class G>
  Result(Failure<G> failure) : error_(std::move(failure.error)), ok_(false) {}  // NOLINT(implicit)

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void, std::string>;

}  // namespace tarn
