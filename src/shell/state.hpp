// Managed state: one shared value per type, reachable from any thread. The
// first value managed for a type wins; later ones are dropped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace tarn::shell {

// Prints "state() called before manage() for {}" with the type's name and
// aborts: a missing state is a programming error.
[[noreturn]] void state_missing(const std::type_info& type);

class ManagedState {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T& get() const {
    auto value = try_get<T>();
    if (!value) state_missing(typeid(T));
    return *value;  // the store keeps it alive for the process's life
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tarn::shell
