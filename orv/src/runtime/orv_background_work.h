// orv_background_work.h: running a slow job on a pool thread and delivering
// its result back on the logic thread.
//
//   auto_ptr<background_work_handle<int>> job = background_work_handle<int>::start(
//       [] { return expensive(); }, ORV_HERE);
//   job->set_completion(make_fun_message(ORV_HERE, [&] { use(job->result()); }));
//
// The job runs on a pool thread; then, on the loop thread, the launcher is
// marked completed and the completion notification (set before or after) is
// posted. Destroying the launcher abandons the job at any time: a job that
// has not started never runs, a running job's result is ignored, and the
// notification never runs. A `void` job receives its context and reports
// success with set_succeeded(); a long job may poll is_cancelled().
// An exception escaping a job is reported; the result stays empty (for
// `void` the failure flag stays set) and the completion still arrives.
// Thread: the launcher belongs to the loop thread; the job runs on a pool
//   thread and touches only its own captures and its context.
#pragma once

#include <type_traits>
#include <utility>

#include "orv_auto_ptr.h"
#include "orv_critical_section.h"
#include "orv_exception.h"
#include "orv_message.h"
#include "orv_message_loop.h"
#include "orv_optional.h"

namespace orv {

namespace hidden {
template <class T>
class background_work_launcher;
}  // namespace hidden

// The state shared by the launcher and the two messages of one job.
template <class T>
class background_work_context : noncopyable {
 public:
  optional<T> result;
  hidden::critical_section lock;
  void* owner = nullptr;  // the launcher; null once it was destroyed

  bool is_cancelled() {
    hidden::critical_section::scope held(lock);
    return owner == nullptr;
  }
};

template <>
class background_work_context<void> : noncopyable {
 public:
  hidden::critical_section lock;
  void* owner = nullptr;
  bool failed = true;  // cleared by a job that succeeds

  bool is_cancelled() {
    hidden::critical_section::scope held(lock);
    return owner == nullptr;
  }
  void set_succeeded() { failed = false; }
};

namespace hidden {

template <class T>
class background_work_launcher : noncopyable {
 public:
  using context_type = background_work_context<T>;

  // Starts the job (a callable returning T, or taking `context_type&` for
  // void) and returns its launcher.
  // Dropping the result abandons the job at once.
  template <class Job>
  [[nodiscard]] static auto_ptr<background_work_launcher> start(Job&& job, const location& at) {
    auto_ptr<background_work_launcher> launcher(make_auto<background_work_launcher>());
    launcher->context_->owner = launcher.get();
    auto_ptr<message> work(make_auto<work_message<std::decay_t<Job>>>(at, launcher->context_, std::forward<Job>(job)));
    auto_ptr<message> completion(make_auto<work_complete_message>(ORV_HERE, launcher->context_));
    message_loop::post_background_work(std::move(work),
                                       std::move(completion));
    return launcher;
  }

  background_work_launcher() : context_(orv::make_shared<context_type>()) {}
  // Abandons the job (see the file comment).
  ~background_work_launcher() {
    critical_section::scope held(context_->lock);
    context_->owner = nullptr;
  }

  // The owner's completion notification; posted at once when the job has
  // already completed.
  void set_completion(auto_ptr<message>&& notification) {
    notifier_.set_pending(std::move(notification));
    if (completed_) notifier_.post();
  }
  bool completed() const { return completed_; }
  // The job's result, valid once completed.
  const context_type& context() const { return *context_; }
  const optional<T>& result() const requires(!std::is_void_v<T>) { return context_->result; }

 private:
  template <class Job>
  class work_message final : public message {
   public:
    template <class J>
    work_message(const location& at, shared_ptr<context_type> context, J&& job)
        : message(at), context_(std::move(context)), job_(std::forward<J>(job)) {}

    void handle() override {
      if (context_->is_cancelled()) return;
      try {
        if constexpr (std::is_void_v<T>) {
          job_(*context_);
        } else {
          context_->result = job_();
        }
      } catch (const exception& failure) {
        report_handler_failure(where, &failure);
      } catch (...) {
        report_handler_failure(where, nullptr);
      }
    }

   private:
    shared_ptr<context_type> context_;
    Job job_;
  };

  class work_complete_message final : public message {
   public:
    work_complete_message(const location& at, shared_ptr<context_type> context)
        : message(at), context_(std::move(context)) {}
    void handle() override {
      void* owner = nullptr;
      {
        critical_section::scope held(context_->lock);
        owner = context_->owner;
      }
      if (owner == nullptr) return;
      auto* launcher = static_cast<background_work_launcher*>(owner);
      launcher->completed_ = true;
      launcher->notifier_.post();
    }

   private:
    shared_ptr<context_type> context_;
  };

  // Destroyed in reverse order: the notifier cancels a queued notification
  // after the destructor has cut the context's link to this launcher.
  shared_ptr<context_type> context_;
  notifier notifier_;
  bool completed_ = false;
};

}  // namespace hidden

template <class T>
using background_work_handle = hidden::background_work_launcher<T>;

}  // namespace orv
