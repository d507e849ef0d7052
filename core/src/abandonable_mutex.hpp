#pragma once
// A mutex around a value whose lock is marked abandoned when its holder is
// unwound while holding it (a fatal stop): the value may be half-changed, so
// every later holder is told. The mark is never cleared.
#include <exception>
#include <mutex>
#include <utility>

namespace ruvex_core {

template <class T>
class AbandonableMutex {
 public:
  template <class... A>
  explicit AbandonableMutex(A&&... args) : value_(std::forward<A>(args)...) {}
  AbandonableMutex(const AbandonableMutex&) = delete;
  AbandonableMutex& operator=(const AbandonableMutex&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Only an unwinding that began after the lock was taken counts.
      if (std::uncaught_exceptions() > exceptions_) owner_->abandoned_ = true;
      owner_->mutex_.unlock();
    }

    // A holder before this one was unwound while holding the lock.
    bool abandoned() const noexcept { return owner_->abandoned_; }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class AbandonableMutex;
    explicit Guard(AbandonableMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {
      owner.mutex_.lock();
    }
    AbandonableMutex* owner_;
    int exceptions_;
  };

  // Waits for the lock as long as it takes.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool abandoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace ruvex_core
