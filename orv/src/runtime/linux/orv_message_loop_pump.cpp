// The message loop's pump on Linux, in place of a message-only window and
// the thread pool's timers: an eventfd for wake-ups, a timerfd on
// CLOCK_BOOTTIME (the clock of time::platform::monotonic_counter, which
// counts through suspend) for the one deadline the loop arms, and an epoll
// descriptor over both for the host. Every system call's result is checked.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "orv_message_loop_pump.h"
#include "orv_time_platform.h"
#include "orv_win_error.h"

namespace orv::hidden {
namespace {

constexpr i64 kNanosecondsPerSecond = 1000000000;

[[noreturn]] void creation_failed(int error, const location& at) {
  win::throw_platform_exception(static_cast<u32>(error), at, "create_worker_window()", true);
}

// Reports a failed call that cannot be thrown from where it happens.
void report_failure(int error, const location& at, const char* call) noexcept {
  try {
    win::log_system_error(static_cast<u32>(error), at, call);
  } catch (...) {
  }
}

// A descriptor that is drained by a non-blocking 8-byte read (eventfd and
// timerfd); false when there was nothing to read, which is no failure.
bool drain(int descriptor, const char* call) noexcept {
  u64 count = 0;
  while (::read(descriptor, &count, sizeof count) < 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN) report_failure(errno, ORV_HERE, call);
    return false;
  }
  return true;
}

#if defined(__x86_64__) || defined(__i386__)
// The time-stamp counter runs at a constant rate, also in deep sleep states,
// when the CPU says it is invariant (CPUID 0x80000007, EDX bit 8).
bool has_invariant_tsc() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
}
const bool g_use_tsc = has_invariant_tsc();
#endif

}  // namespace

loop_pump::loop_pump() {
  wake_descriptor_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_descriptor_ < 0) creation_failed(errno, ORV_HERE);
  timer_descriptor_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_descriptor_ < 0) {
    const int error = errno;
    ::close(wake_descriptor_);
    creation_failed(error, ORV_HERE);
  }
  wait_descriptor_ = epoll_create1(EPOLL_CLOEXEC);
  int error = wait_descriptor_ < 0 ? errno : 0;
  for (const int watched : {wake_descriptor_, timer_descriptor_}) {
    if (error != 0) break;
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = watched;
    if (epoll_ctl(wait_descriptor_, EPOLL_CTL_ADD, watched, &watch) < 0) error = errno;
  }
  if (error != 0) {
    if (wait_descriptor_ >= 0) ::close(wait_descriptor_);
    ::close(timer_descriptor_);
    ::close(wake_descriptor_);
    creation_failed(error, ORV_HERE);
  }
}

loop_pump::~loop_pump() {
  ::close(wait_descriptor_);
  ::close(timer_descriptor_);
  ::close(wake_descriptor_);
}

void loop_pump::wake() noexcept {
  const u64 one = 1;
  while (::write(wake_descriptor_, &one, sizeof one) < 0) {
    if (errno == EINTR) continue;
    // A counter at its limit still reads as readable.
    if (errno != EAGAIN) report_failure(errno, ORV_HERE, "::write(wake_descriptor_, 1)");
    return;
  }
}

void loop_pump::clear_wake() noexcept {
  (void)drain(wake_descriptor_, "::read(wake_descriptor_)");
}

bool loop_pump::clear_timer() noexcept {
  return drain(timer_descriptor_, "::read(timer_descriptor_)");
}

void loop_pump::arm(i64 due_ns) {
  itimerspec spec{};
  // A zero time would disarm: a deadline at or before the clock's start
  // becomes 1 ns, long passed, so the timer fires at once.
  const i64 at = due_ns > 0 ? due_ns : 1;
  spec.it_value.tv_sec = at / kNanosecondsPerSecond;
  spec.it_value.tv_nsec = at % kNanosecondsPerSecond;
  if (timerfd_settime(timer_descriptor_, TFD_TIMER_ABSTIME, &spec, nullptr) < 0) {
    win::throw_platform_exception(static_cast<u32>(errno), ORV_HERE, "timerfd_settime(timer_descriptor_, due)", true);
  }
}

void loop_pump::disarm() {
  const itimerspec never{};
  if (timerfd_settime(timer_descriptor_, 0, &never, nullptr) < 0) {
    win::throw_platform_exception(static_cast<u32>(errno), ORV_HERE, "timerfd_settime(timer_descriptor_, 0)", true);
  }
}

bool loop_pump::wait(i32 timeout_ms) {
  epoll_event ready{};
  for (;;) {
    const int n = epoll_wait(wait_descriptor_, &ready, 1, timeout_ms);
    if (n >= 0) return n > 0;
    // An interrupted wait is retried whole: hosts loop on their own time-outs.
    if (errno != EINTR) {
      win::throw_platform_exception(static_cast<u32>(errno), ORV_HERE, "epoll_wait(wait_descriptor_)", true);
    }
  }
}

u64 loop_pump::cycles() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  if (g_use_tsc) return __rdtsc();
#elif defined(__aarch64__)
  // The generic timer's virtual count runs at a constant frequency.
  u64 count;
  asm volatile("mrs %0, cntvct_el0" : "=r"(count));
  return count;
#endif
  return static_cast<u64>(time::platform::monotonic_counter());
}

}  // namespace orv::hidden
