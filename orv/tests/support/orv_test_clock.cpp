#include "orv_test_clock.h"

#include <gtest/gtest.h>

#include "orv_time.h"

namespace orv::testing_support {
namespace {

std::atomic<virtual_clock*> g_installed{nullptr};

i64 installed_counter() {
  return g_installed.load(std::memory_order_acquire)->now_ns();
}

void dispatch_until_idle() {
  if (!message_loop::exists()) return;
  while (message_loop::dispatch_one()) {
  }
}

}  // namespace

virtual_clock::virtual_clock() {
  virtual_clock* expected = nullptr;
  EXPECT_TRUE(g_installed.compare_exchange_strong(expected, this)) << "one virtual clock at a time";
  message_loop::set_clock(this);
  time::hidden::set_performance_counter_source(installed_counter);
}

virtual_clock::~virtual_clock() {
  time::hidden::set_performance_counter_source(nullptr);
  message_loop::set_clock(nullptr);
  g_installed.store(nullptr, std::memory_order_release);
}

void virtual_clock::advance(i64 milliseconds) {
  advance_ns(milliseconds * kNanosecondsPerMillisecond);
}

void virtual_clock::advance_ns(i64 nanoseconds) {
  now_.fetch_add(nanoseconds, std::memory_order_acq_rel);
  message_loop::clock_moved();
}

void virtual_clock::run_for(i64 milliseconds) {
  const i64 end = now_ns() + milliseconds * kNanosecondsPerMillisecond;
  dispatch_until_idle();
  i64 due = 0;
  while (message_loop::next_deadline(due) && due <= end) {
    if (due > now_ns()) now_.store(due, std::memory_order_release);
    message_loop::clock_moved();
    dispatch_until_idle();
  }
  if (end > now_ns()) now_.store(end, std::memory_order_release);
  message_loop::clock_moved();
  dispatch_until_idle();
}

}  // namespace orv::testing_support
