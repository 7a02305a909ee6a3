// Rtp_LockOrder.h: the ranked mutex of the media path and its debug
// lock-order checker.
//
// The media path has two locks that nest: the stream lock (a stream's
// StreamSharedState) and the network lock (its Network). Socket threads,
// encoding threads and the logic thread all take both, so a single place
// taking them the other way round deadlocks a call at random. Every
// RankedMutex carries a rank; a thread may only take a mutex of a higher
// rank than every ranked mutex it already holds (stream 1, then network 2).
// Queue locks are unranked and must be taken with no ranked mutex held:
// requireNoneHeld() states that at the call site.
//
// Debug builds (NDEBUG not defined) keep a per-thread list of held ranks and
// report a violation to the installed handler (default: print and abort);
// release builds only lock. The mutexes are not recursive.
// Thread: thread-safe; the handler is process-wide and set by tests only.
// Errors: a violation in a debug build reaches the handler; nothing throws.
#pragma once

#include <mutex>

#include "orv_types.h"

namespace Rtp::Private {

enum class LockRank : orv::u32 { Stream = 1, Network = 2 };

class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) noexcept : m_rank(rank) {}
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
#ifndef NDEBUG
    checkBeforeLock(m_rank);
#endif
    m_mutex.lock();
#ifndef NDEBUG
    noteLocked(m_rank);
#endif
  }
  void unlock() {
#ifndef NDEBUG
    noteUnlocked(m_rank);
#endif
    m_mutex.unlock();
  }
  LockRank rank() const noexcept { return m_rank; }

  // Called with a text naming the offending call when a rank is taken out of
  // order or a queue lock is taken under a ranked mutex.
  using ViolationHandler = void (*)(const char* what);
  // Installs a handler (null: the default) and returns the previous one.
  static ViolationHandler setViolationHandler(ViolationHandler handler) noexcept;
  // Debug builds: reports when the calling thread holds a ranked mutex.
  static void requireNoneHeld(const char* what) noexcept;
  // Debug builds: whether the calling thread holds a mutex of this rank.
  static bool isHeld(LockRank rank) noexcept;

 private:
  static void checkBeforeLock(LockRank rank) noexcept;
  static void noteLocked(LockRank rank) noexcept;
  static void noteUnlocked(LockRank rank) noexcept;

  std::mutex m_mutex;
  LockRank m_rank;
};

}  // namespace Rtp::Private
