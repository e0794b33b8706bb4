// A hand-over point without buffering: Put returns only once a Take has
// received the value, so the giver knows the receiver has started on it.
// Close wakes both sides for good (used when the engine stops).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace revozad::singleclient {

template <typename T>
class Rendezvous {
 public:
  // False when the queue was closed before a Take received the value.
  bool Put(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !full_ || closed_; });
    if (closed_) return false;
    full_ = true;
    value_ = std::move(value);
    const std::uint64_t mine = ++put_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine || closed_; });
    if (taken_ >= mine) return true;
    full_ = false;  // closed before anyone took it: withdraw
    return false;
  }

  // Waits for a value; nullopt once closed.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_ || closed_; });
    if (!full_) return std::nullopt;
    full_ = false;
    ++taken_;
    cv_.notify_all();
    return std::move(value_);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool full_ = false;
  bool closed_ = false;
  T value_{};
  std::uint64_t put_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace revozad::singleclient
