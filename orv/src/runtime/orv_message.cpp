#include "orv_message.h"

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

class fun_message final : public message {
 public:
  fun_message(const orv::location& at, callback<void()>&& function)
      : message(at), function_(std::move(function)) {}
  void handle() override {
    if (!function_.empty()) function_();
  }

 private:
  callback<void()> function_;
};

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
