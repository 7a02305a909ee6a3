#include "Rtp_LockOrder.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Rtp::Private {

namespace {

// Ranks held by this thread, in the order taken. The media path nests two
// ranked mutexes at most; the room beyond is slack for a caller's mistake,
// which the checker reports before it could overflow.
constexpr int kMaxHeld = 8;
thread_local LockRank t_held[kMaxHeld];
thread_local int t_heldCount = 0;

void abortOnViolation(const char* what) {
  std::fprintf(stderr, "lock order violated: %s\n", what);
  std::abort();
}

std::atomic<RankedMutex::ViolationHandler> g_handler{&abortOnViolation};

void report(const char* what) {
  g_handler.load(std::memory_order_acquire)(what);
}

}  // namespace

RankedMutex::ViolationHandler RankedMutex::setViolationHandler(ViolationHandler handler) noexcept {
  return g_handler.exchange(handler != nullptr ? handler : &abortOnViolation, std::memory_order_acq_rel);
}

void RankedMutex::checkBeforeLock(LockRank rank) noexcept {
  for (int i = 0; i < t_heldCount; ++i) {
    if (t_held[i] >= rank) {
      report(t_held[i] == rank ? "a ranked mutex taken twice (same rank already held)"
                               : "a lower-ranked mutex taken under a higher-ranked one (stream after network)");
      return;
    }
  }
}

void RankedMutex::noteLocked(LockRank rank) noexcept {
  if (t_heldCount == kMaxHeld) {
    report("too many ranked mutexes held");
    return;
  }
  t_held[t_heldCount++] = rank;
}

void RankedMutex::noteUnlocked(LockRank rank) noexcept {
  // Usually the last one taken; search from the end.
  for (int i = t_heldCount - 1; i >= 0; --i) {
    if (t_held[i] != rank) continue;
    for (int j = i; j + 1 < t_heldCount; ++j) t_held[j] = t_held[j + 1];
    --t_heldCount;
    return;
  }
}

void RankedMutex::requireNoneHeld(const char* what) noexcept {
#ifndef NDEBUG
  if (t_heldCount != 0) report(what);
#else
  (void)what;
#endif
}

bool RankedMutex::isHeld(LockRank rank) noexcept {
  for (int i = 0; i < t_heldCount; ++i)
    if (t_held[i] == rank) return true;
  return false;
}

}  // namespace Rtp::Private
