// Owners of GLib values: every reference, list, variant, string and GError
// the host receives is held by one of these and freed on every path. Also the
// one GError -> text helper.
//
// Header-only and a leaf: it includes GLib and GIO only, never GTK, and only
// targets that already link GLib (the shell, the Secret Service backend)
// include it, so tarn_util itself neither includes nor links GLib.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include <string>
#include <utility>

namespace tarn::glib {

// Move-only owner of one GLib value, released with `Free`.
template <class T, auto Free>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* ptr) : ptr_(ptr) {}
  Owned(Owned&& other) noexcept : ptr_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Gives up ownership, e.g. to a call that takes it.
  T* release() { return std::exchange(ptr_, nullptr); }
  void reset(T* ptr = nullptr) {
    if (ptr_) Free(ptr_);
    ptr_ = ptr;
  }
  // For out-parameters (GError**, GList**): frees what is held first.
  T** out() {
    reset();
    return &ptr_;
  }

 private:
  T* ptr_ = nullptr;
};

namespace detail {
inline void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
inline void free_string(char* text) { g_free(text); }
}  // namespace detail

// A GObject reference (also any type derived from it).
template <class T>
using ObjectPtr = Owned<T, g_object_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
using VariantPtr = Owned<GVariant, g_variant_unref>;
using StringPtr = Owned<char, detail::free_string>;
// A list whose elements are borrowed: only the links are freed.
using ListPtr = Owned<GList, g_list_free>;
// A list holding one GObject reference per element.
using ObjectList = Owned<GList, detail::free_object_list>;

// The error's message without the D-Bus "GDBus.Error:name: " prefix;
// "unknown error" for none. Never frees its argument.
inline std::string error_text(const GError* error) {
  if (!error || !error->message) return "unknown error";
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string text = copy->message ? copy->message : "unknown error";
  g_error_free(copy);
  return text;
}

}  // namespace tarn::glib
