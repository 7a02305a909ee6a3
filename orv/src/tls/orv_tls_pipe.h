// orv_tls_pipe.h: the links between the stages of the TLS engines: a
// first-in first-out queue that keeps its storage between runs, and the pipe
// {items, callback on push, ended flag} of the second-generation engine,
// whose producer pushes and then invokes the consumer's callback on its own
// call stack.
// Owns: its items (byte arrays are zero-filled when freed, as every
//   `orv::array`).
// Thread: thread-compatible; a pipe belongs to one engine's thread.
// Errors: pushes throw as `orv::array` growth does.
#pragma once

#include <utility>

#include "orv_array.h"
#include "orv_callback.h"
#include "orv_types.h"

namespace orv {

template <class T>
class circular_queue {
 public:
  i32 size() const noexcept { return items_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }

  void push(T&& item) { items_.push_back(std::move(item)); }
  T& front() noexcept { return items_[head_]; }
  T& back() noexcept { return items_[items_.size() - 1]; }
  T& operator[](i32 index) noexcept { return items_[head_ + index]; }
  // Drops the front item; storage is reused once the queue runs empty.
  void pop() noexcept {
    items_[head_] = T();
    if (++head_ == items_.size()) clear();
  }
  T take() {
    T item = std::move(items_[head_]);
    pop();
    return item;
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }

 private:
  array<T> items_;
  i32 head_ = 0;
};

template <class T>
struct pipe {
  circular_queue<T> items;
  // The consumer's entry point.
  callback<void()> on_push;
  // The producer will add nothing more.
  bool ended = false;

  void push(T&& item) { items.push(std::move(item)); }
  void notify() const {
    if (on_push) on_push();
  }
};

}  // namespace orv
