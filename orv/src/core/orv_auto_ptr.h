// orv_auto_ptr.h: the ownership vocabulary of the foundation.
// - `orv::auto_ptr<T>`: sole owner; `orv::auto_ptr_array<T>`: an array of
//   pointers that owns the objects.
// - `orv::shared_ptr<T>` / `orv::weak_ptr<T>` over a separate control block
//   {use count, weak count} whose counts change only atomically (sequentially
//   consistent), so copies may be made and dropped on any thread; the weak
//   count includes one reference held jointly by all strong ones. A weak
//   pointer never revives an object whose use count reached zero.
// - `orv::enable_shared_from_this<T>`; `orv::shared_ptr_intrusive<T>` for
//   objects of one thread that carry their own plain count.
// - `orv::handle`: a polymorphic registration whose destruction cancels it.
// - `orv::handle2`: one strong reference to the shared state of a request or
//   subscription; releasing it cancels. `orv::enable_handle2_disposer`
//   collects them and releases all of them, last first, when it dies.
// Destroyed owners are poisoned (all-ones pointer).
// Thread: the pointer objects are thread-compatible; the counts they share
//   are thread-safe.
// Errors: the make_* functions throw `orv::out_of_memory_exception` when no
//   memory is obtained. Releases, disposal and destruction never throw; a
//   destructor that throws there ends the process.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "orv_array.h"
#include "orv_assert.h"
#include "orv_check.h"
#include "orv_memory.h"
#include "orv_types.h"

namespace orv {

// ---------------------------------------------------------------------------
// Sole ownership

template <class T>
class auto_ptr {
 public:
  using element_type = T;

  auto_ptr() noexcept : object_(nullptr) {}
  explicit auto_ptr(T* object) noexcept : object_(object) {}
  auto_ptr(auto_ptr&& other) noexcept : object_(other.release()) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> auto_ptr(auto_ptr<U>&& other)
  noexcept : object_(other.release()) {}  // NOLINT: implicit by design
  ~auto_ptr() {
    delete object_;
    object_ = static_cast<T*>(hidden::poisoned_pointer());
    hidden::keep_stores(this);
  }

  // Takes the source's object, then deletes the old one when it differs.
  auto_ptr& operator=(auto_ptr&& other) noexcept {
    T* taken = other.release();
    T* old = object_;
    object_ = taken;
    if (old != taken) delete old;
    return *this;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> auto_ptr& operator=(auto_ptr<U>&& other) noexcept {
    return *this = auto_ptr(other.release());
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept {
    ORV_ASSERT(object_ != nullptr);
    return object_;
  }
  T& operator*() const noexcept {
    ORV_ASSERT(object_ != nullptr);
    return *object_;
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the object out; the owner is left empty.
  [[nodiscard]] T* release() noexcept {
    T* held = object_;
    object_ = nullptr;
    return held;
  }
  // The owner takes the new object (null by default) first, then deletes the
  // old one, so the old object's destructor never sees itself still owned.
  void reset(T* object = nullptr) noexcept {
    T* old = object_;
    object_ = object;
    if (old != object) delete old;
  }

 private:
  T* object_;
};

// A new sole-owned object; throws `orv::out_of_memory_exception` when no
// memory is obtained.
template <class T, class... Args>
auto_ptr<T> make_auto(Args&&... args) {
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (object == nullptr) throw_out_of_memory(ORV_HERE);
  return auto_ptr<T>(object);
}

// An array of pointers that owns the objects; destruction deletes them from
// the last to the first.
template <class T>
class auto_ptr_array : noncopyable {
 public:
  auto_ptr_array() noexcept = default;
  // noncopyable has no move constructor, so a defaulted one would be deleted.
  auto_ptr_array(auto_ptr_array&& other) noexcept : noncopyable(), items_(std::move(other.items_)) {}
  auto_ptr_array& operator=(auto_ptr_array&& other) noexcept {
    if (this != &other) {
      clear();
      items_ = std::move(other.items_);
    }
    return *this;
  }
  ~auto_ptr_array() { clear(); }

  i32 size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  T* operator[](i32 index) const noexcept { return items_[index]; }
  T* const* begin() const noexcept { return items_.begin(); }
  T* const* end() const noexcept { return items_.end(); }

  // Takes the object out of the owner (left empty). When the array cannot
  // grow, the owner keeps the object.
  void push_back(auto_ptr<T>&& owned) {
    items_.push_back(nullptr);
    items_.back() = owned.release();
  }

  // Deletes every object, last first; the storage is kept.
  void clear() noexcept {
    for (i32 i = items_.size(); i-- > 0;) {
      delete items_[i];
      items_[i] = nullptr;
    }
    items_.clear();
  }

 private:
  array<T*> items_;
};

// ---------------------------------------------------------------------------
// Shared ownership

template <class T>
class shared_ptr;
template <class T>
class weak_ptr;
template <class T>
class enable_shared_from_this;
class handle2;

namespace hidden {

// The control block: {use count, weak count}. Both start at 1; the weak count
// includes the one reference held jointly by all strong references.
class basic_shared_info {
 public:
  basic_shared_info() noexcept = default;
  basic_shared_info(const basic_shared_info&) = delete;
  basic_shared_info& operator=(const basic_shared_info&) = delete;
  virtual ~basic_shared_info() = default;
  // Ends the held object.
  virtual void dispose() noexcept = 0;

  i32 use_count() const noexcept { return __atomic_load_n(&use_, __ATOMIC_SEQ_CST); }
  i32 weak_count() const noexcept { return __atomic_load_n(&weak_, __ATOMIC_SEQ_CST); }

  void add_use() noexcept { __atomic_fetch_add(&use_, 1, __ATOMIC_SEQ_CST); }
  void add_weak() noexcept { __atomic_fetch_add(&weak_, 1, __ATOMIC_SEQ_CST); }
  // Takes a use count unless the object is already gone.
  bool try_add_use() noexcept {
    i32 seen = __atomic_load_n(&use_, __ATOMIC_SEQ_CST);
    while (seen != 0) {
      if (__atomic_compare_exchange_n(&use_, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
    }
    return false;
  }
  // The last use disposes the object and drops the joint weak reference.
  void release_use() noexcept {
    if (__atomic_fetch_sub(&use_, 1, __ATOMIC_SEQ_CST) == 1) {
      dispose();
      release_weak();
    }
  }
  void release_weak() noexcept {
    if (__atomic_fetch_sub(&weak_, 1, __ATOMIC_SEQ_CST) == 1) delete this;
  }

 private:
  i32 use_ = 1;
  i32 weak_ = 1;
};

// Control block of an object allocated on its own.
template <class T>
class shared_info final : public basic_shared_info {
 public:
  explicit shared_info(T* object) noexcept : object_(object) {}
  ~shared_info() override {
    delete object_;
    object_ = static_cast<T*>(poisoned_pointer());
    keep_stores(this);
  }
  void dispose() noexcept override {
    T* object = object_;
    object_ = nullptr;
    delete object;
  }

 private:
  T* object_;
};

// Control block holding the object itself, right after the counts: one
// allocation for both.
template <class T>
class in_place_shared_info final : public basic_shared_info {
 public:
  template <class... Args>
  explicit in_place_shared_info(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  ~in_place_shared_info() override = default;
  void dispose() noexcept override { object()->~T(); }
  T* object() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace hidden

template <class T>
class shared_ptr {
 public:
  using element_type = T;

  shared_ptr() noexcept : object_(nullptr), control_(nullptr) {}
  shared_ptr(std::nullptr_t) noexcept : shared_ptr() {}  // NOLINT: implicit by design
  // Takes ownership of a new object; when no control block can be
  // allocated, deletes the object and throws `orv::out_of_memory_exception`.
  template <class U>
  requires std::is_convertible_v<U*, T*>
  explicit shared_ptr(U* object) : object_(object), control_(nullptr) {
    if (object == nullptr) return;
    control_ = new (std::nothrow) hidden::shared_info<U>(object);
    if (control_ == nullptr) {
      delete object;
      object_ = nullptr;
      throw_out_of_memory(ORV_HERE);
    }
    adopt_self(object);
  }
  template <class U>
  requires std::is_convertible_v<U*, T*>
  explicit shared_ptr(auto_ptr<U>&& owned) : shared_ptr(owned.get()) { (void)owned.release(); }
  shared_ptr(const shared_ptr& other) noexcept : object_(other.object_), control_(other.control_) {
    if (control_ != nullptr) control_->add_use();
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> shared_ptr(const shared_ptr<U>& other)
  noexcept  // NOLINT: implicit by design
      : object_(other.object_), control_(other.control_) {
    if (control_ != nullptr) control_->add_use();
  }
  shared_ptr(shared_ptr&& other) noexcept : object_(other.object_), control_(other.control_) {
    other.object_ = nullptr;
    other.control_ = nullptr;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> shared_ptr(shared_ptr<U>&& other)
  noexcept  // NOLINT: implicit by design
      : object_(other.object_), control_(other.control_) {
    other.object_ = nullptr;
    other.control_ = nullptr;
  }
  // Shares `owner`'s control block but points at `object` (casts, members).
  template <class U>
  shared_ptr(const shared_ptr<U>& owner, T* object) noexcept : object_(object), control_(owner.control_) {
    if (control_ != nullptr) control_->add_use();
  }
  ~shared_ptr() {
    if (control_ != nullptr) control_->release_use();
  }

  // Takes a use count first, then releases what this held.
  shared_ptr& operator=(const shared_ptr& other) noexcept {
    shared_ptr(other).swap(*this);
    return *this;
  }
  shared_ptr& operator=(shared_ptr&& other) noexcept {
    shared_ptr(std::move(other)).swap(*this);
    return *this;
  }
  template <class U>
  requires std::is_convertible_v<U*, T*> shared_ptr& operator=(const shared_ptr<U>& other) noexcept {
    shared_ptr(other).swap(*this);
    return *this;
  }

  void reset() noexcept { shared_ptr().swap(*this); }
  void swap(shared_ptr& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(control_, other.control_);
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept {
    ORV_ASSERT(object_ != nullptr);
    return object_;
  }
  std::add_lvalue_reference_t<T> operator*() const noexcept {
    ORV_ASSERT(object_ != nullptr);
    return *object_;
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  i32 use_count() const noexcept { return control_ != nullptr ? control_->use_count() : 0; }
  i32 weak_count() const noexcept { return control_ != nullptr ? control_->weak_count() : 0; }

  template <class U>
  bool operator==(const shared_ptr<U>& other) const noexcept {
    return object_ == other.get();
  }
  bool operator==(std::nullptr_t) const noexcept { return object_ == nullptr; }

 private:
  template <class U>
  friend class shared_ptr;
  template <class U>
  friend class weak_ptr;
  friend class handle2;
  template <class U, class... Args>
  friend shared_ptr<U> make_shared(Args&&... args);

  // A strong reference adopted from a control block whose use count the
  // caller already took.
  shared_ptr(T* object, hidden::basic_shared_info* control) noexcept : object_(object), control_(control) {}

  template <class U>
  void adopt_self(U* object) noexcept {
    if constexpr (requires { hook_self(object, object); }) hook_self(object, object);
  }
  template <class X, class U>
  void hook_self(enable_shared_from_this<X>* base, U* object) noexcept;

  T* object_;
  hidden::basic_shared_info* control_;
};

// A new shared object living inside its control block (one allocation).
template <class T, class... Args>
shared_ptr<T> make_shared(Args&&... args) {
  auto* control = new (std::nothrow) hidden::in_place_shared_info<T>(std::forward<Args>(args)...);
  if (control == nullptr) throw_out_of_memory(ORV_HERE);
  shared_ptr<T> result(control->object(), control);
  result.adopt_self(control->object());
  return result;
}

template <class T, class U>
shared_ptr<T> static_pointer_cast(const shared_ptr<U>& from) noexcept {
  return shared_ptr<T>(from, static_cast<T*>(from.get()));
}

template <class T>
class weak_ptr {
 public:
  using element_type = T;

  weak_ptr() noexcept : object_(nullptr), control_(nullptr) {}
  template <class U>
  requires std::is_convertible_v<U*, T*> weak_ptr(const shared_ptr<U>& strong)
  noexcept  // NOLINT: implicit by design
      : object_(strong.object_), control_(strong.control_) {
    if (control_ != nullptr) control_->add_weak();
  }
  weak_ptr(const weak_ptr& other) noexcept : object_(other.object_), control_(other.control_) {
    if (control_ != nullptr) control_->add_weak();
  }
  weak_ptr(weak_ptr&& other) noexcept : object_(other.object_), control_(other.control_) {
    other.object_ = nullptr;
    other.control_ = nullptr;
  }
  ~weak_ptr() {
    if (control_ != nullptr) control_->release_weak();
  }
  weak_ptr& operator=(const weak_ptr& other) noexcept {
    weak_ptr(other).swap(*this);
    return *this;
  }
  weak_ptr& operator=(weak_ptr&& other) noexcept {
    weak_ptr(std::move(other)).swap(*this);
    return *this;
  }

  void swap(weak_ptr& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(control_, other.control_);
  }
  void reset() noexcept { weak_ptr().swap(*this); }

  // A strong reference, or an empty pointer once the object is gone.
  shared_ptr<T> lock() const noexcept {
    if (control_ == nullptr || !control_->try_add_use()) return shared_ptr<T>();
    return shared_ptr<T>(object_, control_);
  }
  bool expired() const noexcept { return control_ == nullptr || control_->use_count() == 0; }

 private:
  template <class U>
  friend class shared_ptr;

  T* object_;
  hidden::basic_shared_info* control_;
};

// Base of objects that hand out shared pointers to themselves.
template <class T>
class enable_shared_from_this {
 public:
  shared_ptr<T> shared_from_this() { return self_.lock(); }
  shared_ptr<const T> shared_from_this() const { return self_.lock(); }
  weak_ptr<T> weak_from_this() const noexcept { return self_; }

 protected:
  enable_shared_from_this() noexcept = default;
  enable_shared_from_this(const enable_shared_from_this&) noexcept {}
  enable_shared_from_this& operator=(const enable_shared_from_this&) noexcept { return *this; }
  ~enable_shared_from_this() = default;

 private:
  template <class U>
  friend class shared_ptr;

  mutable weak_ptr<T> self_;
};

// Sets the self-reference when a shared pointer takes a new object whose
// self-reference is empty or expired.
template <class T>
template <class X, class U>
void shared_ptr<T>::hook_self(enable_shared_from_this<X>* base, U* object) noexcept {
  if (base->self_.expired()) {
    base->self_ = weak_ptr<X>(shared_ptr<X>(*this, static_cast<X*>(object)));
  }
}

// Base of objects that carry their own (plain, single-thread) reference count.
class intrusive_counted {
 protected:
  intrusive_counted() noexcept = default;
  intrusive_counted(const intrusive_counted&) noexcept {}
  intrusive_counted& operator=(const intrusive_counted&) noexcept { return *this; }
  ~intrusive_counted() = default;

 private:
  template <class T>
  friend class shared_ptr_intrusive;
  u32 reference_count_ = 0;
};

// A shared pointer to an object of one thread that counts its own references.
template <class T>
class shared_ptr_intrusive {
 public:
  shared_ptr_intrusive() noexcept : object_(nullptr) {}
  explicit shared_ptr_intrusive(T* object) noexcept : object_(object) { take(); }
  shared_ptr_intrusive(const shared_ptr_intrusive& other) noexcept : object_(other.object_) { take(); }
  shared_ptr_intrusive(shared_ptr_intrusive&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ~shared_ptr_intrusive() { drop(); }
  shared_ptr_intrusive& operator=(shared_ptr_intrusive other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept {
    ORV_ASSERT(object_ != nullptr);
    return object_;
  }
  T& operator*() const noexcept {
    ORV_ASSERT(object_ != nullptr);
    return *object_;
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept {
    drop();
    object_ = nullptr;
  }

 private:
  void take() noexcept {
    if (object_ != nullptr) ++static_cast<intrusive_counted*>(object_)->reference_count_;
  }
  void drop() noexcept {
    if (object_ != nullptr && --static_cast<intrusive_counted*>(object_)->reference_count_ == 0) delete object_;
  }

  T* object_;
};

// A new object holding its first intrusive reference.
template <class T, class... Args>
shared_ptr_intrusive<T> make_intrusive(Args&&... args) {
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (object == nullptr) throw_out_of_memory(ORV_HERE);
  return shared_ptr_intrusive<T>(object);
}

// ---------------------------------------------------------------------------
// Cancellation tokens

// A registration or pending operation; destroying it cancels (the derived
// destructor removes the entry from its owner and releases shared state).
// Creators return it as `orv::auto_ptr<orv::handle>`.
class handle : noncopyable {
 public:
  virtual ~handle() = default;

 protected:
  handle() = default;
};

// One strong reference to the shared state of a request or subscription,
// without the object pointer. Releasing the last one disposes that state, so
// a pending completion or notification that holds only a weak reference
// never runs.
class handle2 {
 public:
  handle2() noexcept : control_(nullptr) {}
  template <class T>
  explicit handle2(const shared_ptr<T>& strong) noexcept : control_(strong.control_) {
    if (control_ != nullptr) control_->add_use();
  }
  template <class T>
  explicit handle2(shared_ptr<T>&& strong) noexcept : control_(strong.control_) {
    strong.object_ = nullptr;
    strong.control_ = nullptr;
  }
  handle2(const handle2& other) noexcept : control_(other.control_) {
    if (control_ != nullptr) control_->add_use();
  }
  handle2(handle2&& other) noexcept : control_(other.control_) { other.control_ = nullptr; }
  handle2& operator=(handle2 other) noexcept {
    std::swap(control_, other.control_);
    return *this;
  }
  ~handle2() { release(); }

  void release() noexcept {
    hidden::basic_shared_info* control = control_;
    control_ = nullptr;
    if (control != nullptr) control->release_use();
  }
  bool empty() const noexcept { return control_ == nullptr; }

 private:
  hidden::basic_shared_info* control_;
};

// Base of objects that own subscriptions and requests: they add the handles
// here, and all of them are released, last first, when the object dies, so
// none of its callbacks fires afterwards.
class enable_handle2_disposer {
 public:
  enable_handle2_disposer() = default;
  enable_handle2_disposer(const enable_handle2_disposer&) = delete;
  enable_handle2_disposer& operator=(const enable_handle2_disposer&) = delete;
  virtual ~enable_handle2_disposer();

  void add(handle2 held);

 private:
  array<handle2> handles_;
};

}  // namespace orv
