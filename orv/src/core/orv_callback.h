// orv_callback.h: `orv::callback<R(Args...)>`, the small callable through
// which every asynchronous result and notification is delivered, and the
// subscription lists built from callbacks and `orv::handle2`.
//
// A callback holds its target (a bound member function or a functor such as
// a lambda) inside 40 bytes of in-place storage and never allocates: a target
// that does not fit is a compile-time error. Copying and moving a callback is
// one virtual call on the target.
//
// Subscriptions: a publisher keeps `orv::array<orv::weak_ptr<callback>>`;
// subscribe() places the callback in a shared block, keeps a weak pointer and
// hands the subscriber an `orv::handle2`. Releasing the handle destroys the
// callback, so it is never called again; the publisher's next notification
// drops the dead entry.
// Thread: thread-compatible; a subscription's handle may be released on any
//   thread, but a callback is called on the publisher's thread.
// Errors: invoking an empty callback is a caller error (ORV_ASSERT);
//   subscribing an empty callback throws `orv::general_exception`.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "orv_array.h"
#include "orv_assert.h"
#include "orv_auto_ptr.h"
#include "orv_check.h"
#include "orv_types.h"

namespace orv {

template <class Signature>
class callback;

template <class R, class... Args>
class callback<R(Args...)> {
 public:
  static constexpr std::size_t kStorageBytes = 40;

  // The type-erased target living inside a callback's storage.
  class basic_fun : noncopyable {
   public:
    virtual R invoke(Args... args) = 0;
    // Copy-constructs the target into `storage`; returns the new target.
    virtual basic_fun* clone_to(void* storage) const = 0;
    // Constructs the target into `storage`, then destroys itself in place.
    virtual basic_fun* move_to(void* storage) noexcept = 0;
    // Destroys the target in place without freeing.
    virtual void destroy() noexcept = 0;

   protected:
    basic_fun() = default;
    virtual ~basic_fun() = default;
  };

  // A member function bound to an object (not owned).
  template <class Object, class Method>
  class member_fun final : public basic_fun {
   public:
    member_fun(Object* object, Method method) noexcept : object_(object), method_(method) {}
    R invoke(Args... args) override { return (object_->*method_)(std::forward<Args>(args)...); }
    basic_fun* clone_to(void* storage) const override { return ::new (storage) member_fun(object_, method_); }
    basic_fun* move_to(void* storage) noexcept override {
      basic_fun* moved = ::new (storage) member_fun(object_, method_);
      this->~member_fun();
      return moved;
    }
    void destroy() noexcept override { this->~member_fun(); }

   private:
    Object* object_;
    Method method_;
  };

  // A functor or lambda held by value (its captures are copied with it).
  template <class F>
  class other_fun final : public basic_fun {
   public:
    template <class G>
    explicit other_fun(G&& functor) : functor_(std::forward<G>(functor)) {}
    R invoke(Args... args) override { return functor_(std::forward<Args>(args)...); }
    basic_fun* clone_to(void* storage) const override { return ::new (storage) other_fun(functor_); }
    basic_fun* move_to(void* storage) noexcept override {
      basic_fun* moved = ::new (storage) other_fun(std::move(functor_));
      this->~other_fun();
      return moved;
    }
    void destroy() noexcept override { this->~other_fun(); }

   private:
    F functor_;
  };

  callback() noexcept : target_(nullptr) {}
  callback(std::nullptr_t) noexcept : target_(nullptr) {}  // NOLINT: implicit by design

  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, callback> && !std::is_same_v<std::decay_t<F>, std::nullptr_t> &&
           std::is_invocable_r_v<R, std::decay_t<F>&, Args...>) callback(F&& functor)
      : target_(nullptr) {  // NOLINT: implicit by design
    using target = other_fun<std::decay_t<F>>;
    static_assert(sizeof(target) <= kStorageBytes, "callback target too large: capture less");
    static_assert(alignof(target) <= 8, "callback target over-aligned");
    static_assert(std::is_nothrow_move_constructible_v<std::decay_t<F>>, "callback targets must move without failing");
    target_ = ::new (static_cast<void*>(storage_)) target(std::forward<F>(functor));
  }

  template <class Object, class Owner>
  requires std::is_base_of_v<Owner, Object> callback(Object* object, R (Owner::*method)(Args...))
  noexcept { bind(static_cast<Owner*>(object), method); }
  template <class Object, class Owner>
  requires std::is_base_of_v<Owner, Object> callback(const Object* object, R (Owner::*method)(Args...) const)
  noexcept { bind(static_cast<const Owner*>(object), method); }

  callback(const callback& other) : target_(nullptr) {
    if (other.target_ != nullptr) target_ = other.target_->clone_to(storage_);
  }
  callback(callback&& other) noexcept : target_(nullptr) { take(other); }
  ~callback() { clear(); }

  callback& operator=(const callback& other) {
    if (target_ == other.target_) return *this;
    clear();
    if (other.target_ != nullptr) target_ = other.target_->clone_to(storage_);
    return *this;
  }
  callback& operator=(callback&& other) noexcept {
    if (target_ != other.target_) {
      clear();
      take(other);
    }
    return *this;
  }

  R operator()(Args... args) const {
    ORV_ASSERT(target_ != nullptr);
    return target_->invoke(std::forward<Args>(args)...);
  }

  bool empty() const noexcept { return target_ == nullptr; }
  explicit operator bool() const noexcept { return target_ != nullptr; }

 private:
  template <class Object, class Method>
  void bind(Object* object, Method method) noexcept {
    using target = member_fun<Object, Method>;
    static_assert(sizeof(target) <= kStorageBytes);
    target_ = ::new (static_cast<void*>(storage_)) target(object, method);
  }
  void clear() noexcept {
    basic_fun* held = target_;
    target_ = nullptr;
    if (held != nullptr) held->destroy();
  }
  void take(callback& other) noexcept {
    if (other.target_ != nullptr) {
      target_ = other.target_->move_to(storage_);
      other.target_ = nullptr;
    }
  }

  alignas(8) unsigned char storage_[kStorageBytes];
  basic_fun* target_;
};

template <class Signature>
using subscriber_list = array<weak_ptr<callback<Signature>>>;

// Adds a subscription; the callback lives as long as the returned handle (or
// its copies). Throws `orv::general_exception` for an empty callback.
template <class Signature>
[[nodiscard]] handle2 subscribe(subscriber_list<Signature>& subscribers, callback<Signature> subscriber) {
  throw_if(subscriber.empty(), "subscriber.empty()", ORV_HERE);
  shared_ptr<callback<Signature>> held = make_shared<callback<Signature>>(std::move(subscriber));
  subscribers.push_back(weak_ptr<callback<Signature>>(held));
  return handle2(std::move(held));
}

// Calls every live subscription in order and drops the released ones.
template <class Signature, class... Args>
void notify(subscriber_list<Signature>& subscribers, const Args&... args) {
  const i32 alive = subscribers.for_each_alive(args...);
  subscribers.pop_back_n(subscribers.size() - alive);
}

}  // namespace orv
