// Rtp_ThreadSafeSharedQueue.h: hands items from threads that must never
// wait (media socket threads, audio and video threads) to one consumer on
// the logic thread (the process message loop).
//
// Writers (`Sink`) append under a short lock and, only when the reader has
// asked for it (armed), post one wake-up message through the loop's
// multi-thread context; the wake-up posts the reader's pending consumer
// message. The consumer takes the whole backlog at once by swapping its
// working ring with the shared one, processes it without the lock and calls
// setListener() again. The shared block lives in a std::shared_ptr, so the
// writers and the reader may die in either order.
//
// The ring keeps items by value at logical positions head .. tail - 1, each
// at index (position mod size); a write into a full ring grows it at the
// head so that the order is kept and the oldest item is still read first.
//
// Bound: a ring never holds more than `maxItems` (256) items; a write into a
// ring at the bound drops the item and counts it (dropped()), so a peer
// flooding the port while the logic thread lags cannot grow memory.
// drain() empties the shared ring (a new key exchange must not be fed stale
// datagrams).
// Thread: Sink::privateWrite from any thread; the reader (setListener,
//   take, drain, destruction) on the logic thread only.
// Errors: none; allocation failures throw std::bad_alloc.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_message_loop.h"
#include "orv_types.h"

namespace Rtp::Private {

using orv::u32;
using orv::u64;

// A message that runs a function (the consumer's step).
class FunctionMessage final : public orv::message {
 public:
  explicit FunctionMessage(orv::callback<void()> function) : function_(std::move(function)) {}
  void handle() override {
    if (function_) function_();
  }

 private:
  orv::callback<void()> function_;
};

template <class T>
struct QueueRing {
  std::vector<T> slots;
  u32 head = 0;
  u32 tail = 0;

  u32 count() const noexcept { return tail - head; }
  bool empty() const noexcept { return tail == head; }
  // The oldest item; the ring must not be empty.
  T& front() noexcept { return slots[head % slots.size()]; }
  // Advances past the oldest item, leaving its storage for reuse.
  void pop() noexcept { ++head; }
  void swap(QueueRing& other) noexcept {
    slots.swap(other.slots);
    std::swap(head, other.head);
    std::swap(tail, other.tail);
  }
  // Appends, growing a full ring at its head so that the order is kept.
  void push(T&& item) {
    const u32 size = static_cast<u32>(slots.size());
    if (count() == size) {
      if (size == 0) {
        slots.push_back(std::move(item));
        head = 0;
        tail = 0;
      } else {
        head %= size;
        tail = size + head;
        slots.insert(slots.begin() + head, std::move(item));
        // The new item sits at index head, the logical end once tail moves.
        ++head;
        ++tail;
      }
    } else {
      slots[tail % size] = std::move(item);
    }
    ++tail;
  }
};

template <class T>
class ThreadSafeSharedQueue {
 public:
  static constexpr u32 maxItems = 256;
  class Reader;

  struct Shared {
    std::mutex lock;
    QueueRing<T> ring;
    orv::shared_ptr<orv::message::dispatcher::multi_thread_context> context;
    bool armed = false;
    Reader* reader = nullptr;
    u64 dropped = 0;
  };

  class Sink {
   public:
    explicit Sink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Any thread: appends the item, or drops and counts it when the ring
    // already holds maxItems.
    void privateWrite(T item) {
      Shared& s = *shared_;
      std::unique_lock<std::mutex> hold(s.lock);
      if (s.ring.count() >= maxItems) {
        ++s.dropped;
        return;
      }
      s.ring.push(std::move(item));
      if (!s.armed) return;
      s.armed = false;
      orv::shared_ptr<orv::message::dispatcher::multi_thread_context> context = s.context;
      hold.unlock();
      std::shared_ptr<Shared> keep = shared_;
      context->post(orv::make_auto<FunctionMessage>([keep] {
        Reader* reader = nullptr;
        {
          std::lock_guard<std::mutex> guard(keep->lock);
          reader = keep->reader;
        }
        if (reader != nullptr) reader->notifier_.post();
      }));
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Reader {
   public:
    // Logic thread; the queue starts disarmed.
    Reader() : shared_(std::make_shared<Shared>()) {
      shared_->context = orv::message_loop::multi_thread_context();
      shared_->reader = this;
    }
    ~Reader() {
      {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->reader = nullptr;
      }
      notifier_.cancel();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Sink makeSink() const { return Sink(shared_); }

    // Installs the consumer message; posts it at once when items wait,
    // otherwise arms the writers.
    void setListener(orv::auto_ptr<orv::message>&& consumer) {
      notifier_.set_pending(std::move(consumer));
      std::unique_lock<std::mutex> hold(shared_->lock);
      if (!shared_->ring.empty()) {
        hold.unlock();
        notifier_.post();
      } else {
        shared_->armed = true;
      }
    }
    // Cancels the pending consumer message (queued items stay).
    void cancelListener() { notifier_.cancel(); }
    // Swaps `working` with the shared ring in one step.
    void take(QueueRing<T>& working) {
      std::lock_guard<std::mutex> guard(shared_->lock);
      working.swap(shared_->ring);
    }
    // Empties the shared ring.
    void drain() {
      QueueRing<T> stale;
      take(stale);
    }
    u64 dropped() const {
      std::lock_guard<std::mutex> guard(shared_->lock);
      return shared_->dropped;
    }

   private:
    friend class Sink;
    std::shared_ptr<Shared> shared_;
    orv::notifier notifier_;
  };
};

}  // namespace Rtp::Private
