// A counting semaphore that is only ever tried, never waited on: work that
// finds no permit is refused rather than queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace tarn::async {

class Semaphore {
 public:
  // Owns one unit of the count and adds it back when destroyed or overwritten; a moved-from permit
  // holds no counter and gives nothing back.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : counter_(std::move(other.counter_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        counter_ = std::move(other.counter_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<std::atomic<std::size_t>> counter) : counter_(std::move(counter)) {}
    void release() {
      if (counter_) counter_->fetch_add(1, std::memory_order_release);
      counter_.reset();
    }
    // Shared with the Semaphore, so a permit can give its unit back even after the semaphore is
    // gone.
    std::shared_ptr<std::atomic<std::size_t>> counter_;
  };

  explicit Semaphore(std::size_t permits) : available_(std::make_shared<std::atomic<std::size_t>>(permits)) {}

  std::optional<Permit> try_acquire() {
    std::size_t n = available_->load(std::memory_order_acquire);
    // A failed compare_exchange_weak reloads n and the loop retries with it; with 1 left and two
    // callers racing, only one brings it to 0, and the other sees 0 and gets none.
    while (n > 0) {
      if (available_->compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return Permit(available_);
    }
    return std::nullopt;
  }

  std::size_t available() const { return available_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> available_;
};

}  // namespace tarn::async
