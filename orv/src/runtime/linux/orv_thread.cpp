// Threads on Linux: POSIX threads in place of _beginthreadex (closing a
// handle without waiting detaches the thread), POSIX semaphores, gettid() as
// the thread id.
#include "orv_thread.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

#include "orv_check.h"
#include "orv_exception.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_string.h"
#include "orv_win_error.h"

namespace orv {
namespace {


[[noreturn]] void throw_system_failure(int error, const char* call_text, const location& at) {
  win::throw_platform_exception(static_cast<u32>(error), at, call_text, true);
}

// A "Bug" incident with the exception's description; without a consumer
// the failure still reaches standard error.
void report_escaped_exception(const exception* failure) noexcept {
  try {
    const string description = failure != nullptr ? failure->format() : string("exception outside the orv family");
    if (auto log = incident::bug(ORV_HERE)) {
      log.append_message("orv::thread::run\nUnhandled exception in a thread's run function")
          .append_details(description);
      return;
    }
    string text("unhandled exception in a thread's run function: ");
    text.append(description).append("\n");
    std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), stderr);
  } catch (...) {
  }
}

// The entry of every started thread: runs the procedure, then deletes it.
// An escaping exception ends this thread only.
void* thread_entry(void* argument) {
  auto_ptr<thread::procedure> body(static_cast<thread::procedure*>(argument));
  try {
    body->run();
  } catch (const exception& failure) {
    report_escaped_exception(&failure);
  } catch (...) {
    report_escaped_exception(nullptr);
  }
  return nullptr;
}

}  // namespace

thread::begin_result thread::try_begin(auto_ptr<procedure>&& body) {
  begin_result result;
  if (!body) return result;
  procedure* handed = body.get();
  pthread_t id;
  if (pthread_create(&id, nullptr, thread_entry, handed) != 0) return result;  // `body` deletes the procedure
  (void)body.release();                                                        // the thread owns it now
  result.id_ = id;
  result.started_ = true;
  return result;
}

thread::begin_result& thread::begin_result::operator=(begin_result&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

void thread::begin_result::reset() noexcept {
  if (!started_) return;
  started_ = false;
  pthread_detach(id_);
}

thread::thread(begin_result&& started, const location& at) {
  throw_if(!started, "orv::thread::try_begin failed", at);
  id_ = started.id_;
  started_ = true;
  started.started_ = false;
}

thread::thread(thread&& other) noexcept : id_(other.id_), started_(other.started_) {
  other.started_ = false;
}

thread& thread::operator=(thread&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = other.id_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

void thread::join() noexcept {
  if (!started_) return;
  started_ = false;
  pthread_join(id_, nullptr);
}

void thread::reset() noexcept {
  if (!started_) return;
  started_ = false;
  pthread_detach(id_);
}

u32 thread::current_id() noexcept {
  return static_cast<u32>(gettid());
}

// ---------------------------------------------------------------------------

thread::semaphore::semaphore(u32 initial_count) {
  if (sem_init(&semaphore_, 0, initial_count) != 0) {
    throw_system_failure(errno, "::CreateSemaphoreW( 0, initCount, 0x7fffffff, 0)", ORV_HERE);
  }
}

thread::semaphore::~semaphore() {
  sem_destroy(&semaphore_);
}

void thread::semaphore::release() {
  // SEM_VALUE_MAX is 0x7fffffff, the maximum count; beyond it EOVERFLOW.
  if (sem_post(&semaphore_) != 0) throw_system_failure(errno, "::ReleaseSemaphore( _h, 1, &prevCount)", ORV_HERE);
}

void thread::semaphore::wait() {
  while (sem_wait(&semaphore_) != 0) {
    if (errno == EINTR) continue;  // a signal handler ran: wait on
    throw_system_failure(errno, "::WaitForSingleObject( _h, INFINITE) != WAIT_OBJECT_0", ORV_HERE);
  }
}

}  // namespace orv
