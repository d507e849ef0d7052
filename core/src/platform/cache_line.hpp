#pragma once
// Spacing of atomics that different cores write: one move of a cache line
// between cores costs far more than the work around it.
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace ruvex_core::platform {

inline constexpr std::size_t kCacheLine = 64;

// A fixed-size array whose first element starts a cache line. Elements are
// value-initialised and never move, so atomics may be held in it.
template <class T>
class AlignedArray {
  static constexpr std::size_t kAlign = alignof(T) > kCacheLine ? alignof(T) : kCacheLine;

 public:
  AlignedArray() noexcept = default;
  explicit AlignedArray(std::size_t n) : size_(n) {
    if (n == 0) return;
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    data_ = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kAlign}));
    for (std::size_t i = 0; i < n; ++i) ::new (static_cast<void*>(data_ + i)) T();
  }
  AlignedArray(AlignedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  AlignedArray& operator=(AlignedArray&& o) noexcept {
    if (this != &o) {
      reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  AlignedArray(const AlignedArray&) = delete;
  AlignedArray& operator=(const AlignedArray&) = delete;
  ~AlignedArray() { reset(); }

  void reset() noexcept {
    if (data_ == nullptr) return;
    std::destroy_n(data_, size_);
    ::operator delete(data_, std::align_val_t{kAlign});
    data_ = nullptr;
    size_ = 0;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ruvex_core::platform
