#pragma once
// CmTypes: the tagged value of every node argument, result, initial object and
// packet. Scalars are inline; larger payloads are shared through an intrusive,
// atomically counted pointer, so a copy never copies payload data.
#include <algorithm>
#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ruvex_types {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// ---------------------------------------------------------------------------
// Complex numbers, the parser error and the sliced-object interface.

struct C32 {
  float re = 0;
  float im = 0;
  // "C32(Complex { re: R, im: I })"
  std::string debug_string() const;
  friend bool operator==(const C32&, const C32&) = default;  // IEEE equality per part
};

struct C64 {
  double re = 0;
  double im = 0;
  // "C64(Complex { re: R, im: I })"
  std::string debug_string() const;
  friend bool operator==(const C64&, const C64&) = default;
};

// The value parsers' error: one text, `details`. Its description (what()) is
// `details`; it has no underlying cause.
class CustomError : public std::exception {
 public:
  std::string details;

  explicit CustomError(std::string text) : details(std::move(text)) {}
  const char* what() const noexcept override { return details.c_str(); }
  // CustomError { details: "..." }
  std::string debug_string() const;
  friend bool operator==(const CustomError& a, const CustomError& b) { return a.details == b.details; }
};

// Objects held by `SlicedType`. Values only share and release them.
class SlicedAccess {
 public:
  virtual ~SlicedAccess() = default;
};

// ---------------------------------------------------------------------------
// Shared payloads.

// Base of every shared payload: an atomic reference count, starting at 1.
class SharedBlock {
 public:
  SharedBlock() noexcept = default;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::size_t use_count() const noexcept { return refs_.load(std::memory_order_acquire); }

 protected:
  virtual ~SharedBlock() = default;

 private:
  mutable std::atomic<std::size_t> refs_{1};
};

// One-word owning pointer to a SharedBlock-derived payload.
template <class T>
class Shared {
 public:
  Shared() noexcept = default;
  Shared(std::nullptr_t) noexcept {}
  // Takes over the reference that `p` already carries.
  static Shared adopt(T* p) noexcept {
    Shared s;
    s.p_ = p;
    return s;
  }
  // Adds a reference to `p`.
  static Shared share(T* p) noexcept {
    if (p) p->retain();
    return adopt(p);
  }
  Shared(const Shared& o) noexcept : p_(o.p_) {
    if (p_) p_->retain();
  }
  Shared(Shared&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Shared(Shared<U> o) noexcept : p_(o.detach()) {}
  ~Shared() {
    if (p_) p_->release();
  }
  Shared& operator=(Shared o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  std::size_t use_count() const noexcept { return p_ ? p_->use_count() : 0; }
  // Gives up ownership without releasing.
  T* detach() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
Shared<T> make_shared_block(A&&... args) {
  return Shared<T>::adopt(new T(std::forward<A>(args)...));
}

// Immutable payload: 128-bit integers, texts, complex numbers, value lists.
template <class T>
class ValueBlock final : public SharedBlock {
 public:
  template <class... A>
  explicit ValueBlock(A&&... args) : value(std::forward<A>(args)...) {}
  const T value;
};

// A byte buffer. Subclasses own the storage (e.g. a pooled receive buffer that
// goes back to its pool in the destructor); the view is fixed once made.
class BytesBuffer : public SharedBlock {
 public:
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }

 protected:
  BytesBuffer() noexcept = default;
  void set_view(const std::uint8_t* data, std::size_t size) noexcept {
    data_ = data;
    size_ = size;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class OwnedBytes final : public BytesBuffer {
 public:
  explicit OwnedBytes(std::vector<std::uint8_t> data) : storage_(std::move(data)) {
    set_view(storage_.data(), storage_.size());
  }

 private:
  std::vector<std::uint8_t> storage_;
};

// One boxed value of any type behind a reader-writer lock (`CustomType`).
class CustomBox final : public SharedBlock {
 public:
  explicit CustomBox(std::any value) : value_(std::move(value)) {}

  std::shared_mutex& mutex() const noexcept { return mutex_; }
  // The boxed value without taking the lock (what `AnyHeld` refers to).
  std::any& value_unlocked() noexcept { return value_; }
  const std::any& value_unlocked() const noexcept { return value_; }

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::any value_;
};

// A list of boxed values of any type behind one reader-writer lock (`VecAny`).
class VecAnyBox final : public SharedBlock {
 public:
  explicit VecAnyBox(std::vector<std::any> items) : items_(std::move(items)) {}

  std::shared_mutex& mutex() const noexcept { return mutex_; }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return items_.size();
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(items_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(items_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::any> items_;
};

class SlicedBox final : public SharedBlock {
 public:
  explicit SlicedBox(std::unique_ptr<SlicedAccess> obj) : obj_(std::move(obj)) {}
  SlicedAccess* get() const noexcept { return obj_.get(); }

 private:
  std::unique_ptr<SlicedAccess> obj_;
};

// ---------------------------------------------------------------------------
// The value.

enum class CmTag : std::uint8_t {
  Bool = 0,
  I8 = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  U8 = 5,
  U16 = 6,
  U32 = 7,
  U64 = 8,
  F32 = 9,
  F64 = 10,
  Char = 11,
  Usize = 12,
  Isize = 13,
  I128 = 14,
  U128 = 15,
  String = 16,
  Complex32 = 17,
  Complex64 = 18,
  VecCmt = 19,
  Ref = 20,
  Res = 21,
  Dep = 22,
  Barrier = 23,
  None = 24,
  Init = 25,
  CustomType = 26,
  SlicedType = 27,
  VecAny = 28,
  Bytes = 29,
  AnyHeld = 30,
};

inline constexpr std::size_t CM_TAG_COUNT = 31;

// The variant's name, e.g. "VecCmt".
std::string_view tag_name(CmTag tag) noexcept;

// True for the variants whose payload is shared (one mask test on every copy).
inline constexpr std::uint32_t SHARED_TAG_MASK =
    (1u << 14) | (1u << 15) | (1u << 16) | (1u << 17) | (1u << 18) | (1u << 19) | (1u << 23) | (1u << 26) |
    (1u << 27) | (1u << 28) | (1u << 29) | (1u << 30);
constexpr bool tag_is_shared(CmTag t) noexcept {
  return ((SHARED_TAG_MASK >> static_cast<unsigned>(t)) & 1u) != 0;
}

class CmTypes;

// Every node, condition, initialisation and network function has this shape.
using NodeFn = CmTypes (*)(std::span<const CmTypes>);

class CmTypes {
 public:
  // A default value is `None`.
  CmTypes() noexcept : tag_(CmTag::None) { p_.u64 = 0; }
  CmTypes(const CmTypes& o) noexcept : p_(o.p_), raw_(o.raw_), tag_(o.tag_) {
    if (tag_is_shared(tag_)) p_.block->retain();
  }
  CmTypes(CmTypes&& o) noexcept : p_(o.p_), raw_(o.raw_), tag_(o.tag_) {
    o.tag_ = CmTag::None;
    o.raw_ = nullptr;
  }
  CmTypes& operator=(const CmTypes& o) noexcept {
    CmTypes tmp(o);
    swap(tmp);
    return *this;
  }
  CmTypes& operator=(CmTypes&& o) noexcept {
    CmTypes tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~CmTypes() {
    if (tag_is_shared(tag_)) p_.block->release();
  }
  void swap(CmTypes& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(raw_, o.raw_);
    std::swap(tag_, o.tag_);
  }

  // --- construction, one factory per variant ---
  static CmTypes Bool(bool v) noexcept { return inline_of(CmTag::Bool, [&](Payload& p) { p.b = v; }); }
  static CmTypes I8(std::int8_t v) noexcept { return inline_of(CmTag::I8, [&](Payload& p) { p.i8 = v; }); }
  static CmTypes I16(std::int16_t v) noexcept { return inline_of(CmTag::I16, [&](Payload& p) { p.i16 = v; }); }
  static CmTypes I32(std::int32_t v) noexcept { return inline_of(CmTag::I32, [&](Payload& p) { p.i32 = v; }); }
  static CmTypes I64(std::int64_t v) noexcept { return inline_of(CmTag::I64, [&](Payload& p) { p.i64 = v; }); }
  static CmTypes U8(std::uint8_t v) noexcept { return inline_of(CmTag::U8, [&](Payload& p) { p.u8 = v; }); }
  static CmTypes U16(std::uint16_t v) noexcept { return inline_of(CmTag::U16, [&](Payload& p) { p.u16 = v; }); }
  static CmTypes U32(std::uint32_t v) noexcept { return inline_of(CmTag::U32, [&](Payload& p) { p.u32 = v; }); }
  static CmTypes U64(std::uint64_t v) noexcept { return inline_of(CmTag::U64, [&](Payload& p) { p.u64 = v; }); }
  static CmTypes F32(float v) noexcept { return inline_of(CmTag::F32, [&](Payload& p) { p.f32 = v; }); }
  static CmTypes F64(double v) noexcept { return inline_of(CmTag::F64, [&](Payload& p) { p.f64 = v; }); }
  static CmTypes Char(char32_t v) noexcept { return inline_of(CmTag::Char, [&](Payload& p) { p.ch = v; }); }
  static CmTypes Usize(std::uint64_t v) noexcept { return inline_of(CmTag::Usize, [&](Payload& p) { p.u64 = v; }); }
  static CmTypes Isize(std::int64_t v) noexcept { return inline_of(CmTag::Isize, [&](Payload& p) { p.i64 = v; }); }
  static CmTypes I128(i128 v);
  static CmTypes U128(u128 v);
  static CmTypes String(std::string v);
  static CmTypes Complex32(C32 v);
  static CmTypes Complex64(C64 v);
  static CmTypes VecCmt(std::vector<CmTypes> items);
  static CmTypes Ref(std::uint64_t v) noexcept { return inline_of(CmTag::Ref, [&](Payload& p) { p.u64 = v; }); }
  static CmTypes Res(std::uint64_t v) noexcept { return inline_of(CmTag::Res, [&](Payload& p) { p.u64 = v; }); }
  static CmTypes Dep(std::uint64_t v) noexcept { return inline_of(CmTag::Dep, [&](Payload& p) { p.u64 = v; }); }
  static CmTypes Barrier(std::string v);
  static CmTypes None() noexcept { return CmTypes(); }
  static CmTypes Init() noexcept { return inline_of(CmTag::Init, [](Payload& p) { p.u64 = 0; }); }
  static CmTypes CustomType(std::any value);
  static CmTypes CustomType(Shared<CustomBox> box);
  static CmTypes SlicedType(std::unique_ptr<SlicedAccess> obj);
  static CmTypes VecAny(std::vector<std::any> items);
  static CmTypes Bytes(std::vector<std::uint8_t> data);
  static CmTypes Bytes(Shared<BytesBuffer> buffer);
  // Handle of `box` plus a direct reference to its boxed value, taken without the lock.
  static CmTypes AnyHeld(Shared<CustomBox> box);

  // --- inspection ---
  CmTag tag() const noexcept { return tag_; }
  bool is(CmTag t) const noexcept { return tag_ == t; }
  bool is_shared() const noexcept { return tag_is_shared(tag_); }
  // Holders of the shared payload (0 for inline variants).
  std::size_t shared_use_count() const noexcept { return is_shared() ? p_.block->use_count() : 0; }

  // Typed access; a different variant throws std::bad_variant_access.
  bool get_bool() const { return check(CmTag::Bool).b; }
  std::int8_t get_i8() const { return check(CmTag::I8).i8; }
  std::int16_t get_i16() const { return check(CmTag::I16).i16; }
  std::int32_t get_i32() const { return check(CmTag::I32).i32; }
  std::int64_t get_i64() const { return check(CmTag::I64).i64; }
  std::uint8_t get_u8() const { return check(CmTag::U8).u8; }
  std::uint16_t get_u16() const { return check(CmTag::U16).u16; }
  std::uint32_t get_u32() const { return check(CmTag::U32).u32; }
  std::uint64_t get_u64() const { return check(CmTag::U64).u64; }
  float get_f32() const { return check(CmTag::F32).f32; }
  double get_f64() const { return check(CmTag::F64).f64; }
  char32_t get_char() const { return check(CmTag::Char).ch; }
  std::uint64_t get_usize() const { return check(CmTag::Usize).u64; }
  std::int64_t get_isize() const { return check(CmTag::Isize).i64; }
  i128 get_i128() const;
  u128 get_u128() const;
  std::string_view get_string() const;
  const C32& get_c32() const;
  const C64& get_c64() const;
  std::span<const CmTypes> get_list() const;
  std::uint64_t get_ref() const { return check(CmTag::Ref).u64; }
  std::uint64_t get_res() const { return check(CmTag::Res).u64; }
  std::uint64_t get_dep() const { return check(CmTag::Dep).u64; }
  std::string_view get_barrier() const;
  // `CustomType` and `AnyHeld`: the box.
  CustomBox& get_custom() const;
  Shared<CustomBox> custom_handle() const;
  SlicedAccess* get_sliced() const;
  VecAnyBox& get_vec_any() const;
  std::span<const std::uint8_t> get_bytes() const;
  Shared<BytesBuffer> bytes_buffer() const;
  // `AnyHeld`: the direct reference, read-only: the lock was not taken, so
  // several holders (bulk tasks on several workers) may read it at once. A
  // writer goes through the box's write lock (get_custom().write).
  const std::any* get_any_held() const;

  // --- the operations the system uses ---
  // Equality of conditions: different variants never equal; floats by IEEE;
  // CustomType, SlicedType, VecAny and AnyHeld never equal, even to a copy.
  friend bool operator==(const CmTypes& a, const CmTypes& b) noexcept;

  // Debug text, e.g. "VecCmt([I32(1), None])".
  std::string debug_string() const;
  void append_debug(std::string& out) const;

  // A copy of the text for `String`, nothing otherwise.
  std::optional<std::string> as_string() const;
  // The value as a count or id: I8..I64 and I128 when not negative, U8..U64,
  // Usize and U128 (128-bit values give their low 64 bits); nothing for every
  // other variant, Isize included.
  std::optional<std::uint64_t> as_index() const noexcept;
  // A node function that ignores its arguments and returns `None`.
  static NodeFn default_pointer() noexcept;

 private:
  union Payload {
    bool b;
    std::int8_t i8;
    std::int16_t i16;
    std::int32_t i32;
    std::int64_t i64;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    float f32;
    double f64;
    char32_t ch;
    SharedBlock* block;
  };

  template <class F>
  static CmTypes inline_of(CmTag t, F&& set) noexcept {
    CmTypes v;
    v.p_.u64 = 0;
    set(v.p_);
    v.tag_ = t;
    return v;
  }
  static CmTypes shared_of(CmTag t, SharedBlock* block, void* raw = nullptr) noexcept {
    CmTypes v;
    v.p_.block = block;
    v.raw_ = raw;
    v.tag_ = t;
    return v;
  }
  const Payload& check(CmTag t) const {
    if (tag_ != t) throw_wrong_variant(t);
    return p_;
  }
  [[noreturn]] void throw_wrong_variant(CmTag wanted) const;
  template <class B>
  const B& block_as(CmTag t) const {
    return *static_cast<const B*>(check(t).block);
  }

  Payload p_;
  void* raw_ = nullptr;  // AnyHeld's direct reference
  CmTag tag_;
};

static_assert(sizeof(CmTypes) <= 24, "CmTypes must stay a tag and two words");

inline void swap(CmTypes& a, CmTypes& b) noexcept { a.swap(b); }

// Debug text of a number: shortest round-trip digits, positional when 0 or in
// [1e-4, 1e16), exponent form otherwise; "NaN", "inf", "-inf".
std::string float_debug_text(float v);
std::string float_debug_text(double v);
void append_float_debug(std::string& out, float v);
void append_float_debug(std::string& out, double v);

// "[a, b]" with the elements' debug texts.
std::string debug_list(std::span<const CmTypes> values);

}  // namespace ruvex_types

// fmt support: "{}" of a value writes its debug text; format options are ignored.
template <>
struct fmt::formatter<ruvex_types::CmTypes> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const ruvex_types::CmTypes& v, Ctx& ctx) const {
    const std::string s = v.debug_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<ruvex_types::C32> : fmt::formatter<ruvex_types::CmTypes> {
  template <class Ctx>
  auto format(const ruvex_types::C32& v, Ctx& ctx) const {
    const std::string s = v.debug_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<ruvex_types::C64> : fmt::formatter<ruvex_types::CmTypes> {
  template <class Ctx>
  auto format(const ruvex_types::C64& v, Ctx& ctx) const {
    const std::string s = v.debug_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

// "{}" of a CustomError writes its details (its display text).
template <>
struct fmt::formatter<ruvex_types::CustomError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ruvex_types::CustomError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.details, ctx);
  }
};
