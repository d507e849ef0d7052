#pragma once
// A small value-or-error result type (C++20 has no std::expected): the one
// shape of every fallible library function. Expected<void, E> is a success
// without a value or an E.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ruvex_types {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

// Holds either a T or an E. Accessing the wrong side throws std::bad_variant_access.
template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(const T& v) : data_(std::in_place_index<0>, v) {}
  Expected(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}
  template <class G>
  Expected(const Unexpected<G>& u) : data_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : data_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  const T& value() const& { return std::get<0>(data_); }
  T& value() & { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  const E& error() const& { return std::get<1>(data_); }
  E& error() & { return std::get<1>(data_); }
  E&& error() && { return std::get<1>(std::move(data_)); }

  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

 private:
  std::variant<T, E> data_;
};

// Success without a value, or an E. Reading error() of a success throws
// std::bad_optional_access.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() noexcept = default;
  template <class G>
  Expected(const Unexpected<G>& u) : error_(std::in_place, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  const E& error() const& { return error_.value(); }
  E& error() & { return error_.value(); }
  E&& error() && { return std::move(error_).value(); }

 private:
  std::optional<E> error_;
};

}  // namespace ruvex_types
