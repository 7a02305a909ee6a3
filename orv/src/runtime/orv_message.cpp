#include "orv_message.h"

#include <sanitizer/asan_interface.h>
#if defined(__SANITIZE_ADDRESS__)
#define ORV_FUN_MESSAGE_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_FUN_MESSAGE_LEAK_CHECKED 1
#endif
#endif
#if defined(ORV_FUN_MESSAGE_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstddef>
#include <new>
#include <utility>

#include "orv_message_loop.h"

namespace orv {

// ---------------------------------------------------------------------------
// Dispatchers

void message::dispatcher::post_background_work(auto_ptr<message>&& work, auto_ptr<message>&& completion) {
  auto_ptr<message> taken_completion = std::move(completion);
  post(std::move(work), 0, kind_immediate, nullptr, nullptr);
  post(std::move(taken_completion), 0, kind_immediate, nullptr, nullptr);
}

u32 message::dispatcher::post_now(dispatcher& target, auto_ptr<message>&& posted, const void* owner, const void* tag) {
  return target.post(std::move(posted), 0, kind_immediate, owner, tag);
}

namespace {

// Function messages are the commonest messages by far, and each lives from
// a post to its dispatch, so every thread keeps up to kKeptFunMessages freed
// ones for its next posts instead of a round trip through the allocator.
// A thread that only dispatches what others post fills its list and frees
// the rest; a thread that only posts takes from the allocator: the lists stay
// bounded either way. Kept blocks are poisoned in sanitizer builds (all but
// their link, which the leak checker must follow), so a use after release is
// still reported; the list's head is shown to the leak checker as a root,
// since it may not see every thread's TLS.
constexpr u32 kKeptFunMessages = 64;

struct kept_block {
  kept_block* next;
};

// Trivial, so reaching it costs no initialisation check.
struct kept_fun_messages {
  kept_block* first;
  u32 count;
  bool closed;  // the thread is ending: frees go to the allocator
  bool rooted;  // shown to the leak checker
};
thread_local kept_fun_messages t_kept{nullptr, 0, false, false};

// Frees the thread's kept blocks when it ends; made on the thread's first
// kept block.
struct kept_fun_messages_reaper {
  bool armed = false;
  ~kept_fun_messages_reaper();
};
thread_local kept_fun_messages_reaper t_reaper;

class fun_message final : public message {
 public:
  fun_message(const orv::location& at, callback<void()>&& function)
      : message(at), function_(std::move(function)) {}
  void handle() override {
    if (!function_.empty()) function_();
  }

  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    kept_fun_messages& kept = t_kept;
    kept_block* block = kept.first;
    if (block == nullptr) return ::operator new(size, std::nothrow);
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    kept.first = block->next;
    --kept.count;
    return block;
  }
  static void operator delete(void* block) noexcept {
    kept_fun_messages& kept = t_kept;
    if (kept.count >= kKeptFunMessages || kept.closed) {
      ::operator delete(block);
      return;
    }
    if (!kept.rooted) [[unlikely]] {
      t_reaper.armed = true;
#if defined(ORV_FUN_MESSAGE_LEAK_CHECKED)
      __lsan_register_root_region(&kept, sizeof(kept));
#endif
      kept.rooted = true;
    }
    kept_block* freed = static_cast<kept_block*>(block);
    freed->next = kept.first;
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(freed) + sizeof(kept_block),
                              sizeof(fun_message) - sizeof(kept_block));
    kept.first = freed;
    ++kept.count;
  }
  // Frees the block when the constructor throws.
  static void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
  // Only the nothrow form above makes these.
  static void* operator new(std::size_t) = delete;

 private:
  callback<void()> function_;
};

kept_fun_messages_reaper::~kept_fun_messages_reaper() {
  t_kept.closed = true;
  while (t_kept.first != nullptr) {
    kept_block* block = t_kept.first;
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(fun_message));
    t_kept.first = block->next;
    ::operator delete(block);
  }
  t_kept.count = 0;
#if defined(ORV_FUN_MESSAGE_LEAK_CHECKED)
  if (t_kept.rooted) __lsan_unregister_root_region(&t_kept, sizeof(t_kept));
#endif
  t_kept.rooted = false;
}

}  // namespace

auto_ptr<message> make_fun_message(const orv::location& at, callback<void()>&& function) {
  return auto_ptr<message>(make_auto<fun_message>(at, std::move(function)));
}

// ---------------------------------------------------------------------------
// Notifiers

notifier::~notifier() {
  pending_.reset();
  cancel_all();
}

u32 notifier::send(auto_ptr<message>&& posted, u32 delay_ms, u32 kind, const void* tag) {
  if (dispatcher_) return dispatcher_->post(std::move(posted), delay_ms, kind, this, tag);
  return message_loop::post(std::move(posted), delay_ms, kind, this, tag);
}

void notifier::post() {
  if (pending_) send(std::move(pending_), 0, message::kind_immediate, nullptr);
}

void notifier::post_pending_after(u32 delay_ms) {
  if (pending_) send(std::move(pending_), delay_ms, message::kind_delayed, nullptr);
}

void notifier::post(auto_ptr<message>&& posted) {
  send(std::move(posted), 0, message::kind_immediate, nullptr);
}

u32 notifier::post_with_tag(auto_ptr<message>&& posted, const void* tag) {
  return send(std::move(posted), 0, message::kind_immediate, tag);
}

void notifier::post_after(auto_ptr<message>&& posted, u32 delay_ms) {
  send(std::move(posted), delay_ms, message::kind_delayed, nullptr);
}

void notifier::post_repeating(auto_ptr<message>&& posted, u32 period_ms) {
  send(std::move(posted), period_ms, message::kind_repeating, nullptr);
}

void notifier::cancel_all() {
  if (dispatcher_) {
    dispatcher_->cancel_all(this);
  } else {
    message_loop::cancel_all(this);
  }
}

void notifier::cancel() {
  cancel_all();
  pending_.reset();
}

shared_ptr<message::dispatcher::multi_thread_context> notifier::get_multi_thread_context() {
  return dispatcher_ ? dispatcher_->get_multi_thread_context() : message_loop::multi_thread_context();
}

}  // namespace orv
