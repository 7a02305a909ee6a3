// orv_win_event.h: `orv::win::event`, a kernel event object that wakes a
// waiting thread: the socket groups, the media bridge and the audio threads
// are signalled through one.
// On Linux an event is an eventfd: set() adds to its counter, so the
// descriptor polls readable until the waiting side reads it. A manual-reset
// event stays signalled until it is reset; an automatic-reset one is
// consumed by the waiter that reads it.
// Owns: its descriptor; destruction closes it.
// Thread: set() may be called from any thread; creating, moving and
//   destroying belong to the owner.
// Errors: creation and set() throw orv::win::platform_exception ("POSIX"
//   domain, logged as a Debug incident); create_unchecked() reports nothing.
#pragma once

#include "orv_types.h"

namespace orv::win {

class event : noncopyable {
 public:
  // Reset mode: 1 manual, anything else automatic. Initial state: 0
  // signalled, anything else not signalled.
  event(u32 reset_mode, u32 initial);
  event(event&& other) noexcept;
  event& operator=(event&& other) noexcept;
  ~event();

  // Replaces the event held by `target` with a new one made the same way,
  // unchecked: on failure `target` holds no event (descriptor() is -1).
  static void create_unchecked(event& target, u32 reset_mode, u32 initial) noexcept;

  // Signals the event.
  void set();
  // Clears the signal (manual-reset events stay signalled until then).
  void reset() noexcept;

  // The descriptor a waiter polls for readability; -1 when there is none.
  int descriptor() const noexcept { return descriptor_; }
  bool is_manual_reset() const noexcept { return manual_reset_; }

 private:
  event() noexcept = default;
  void close() noexcept;

  int descriptor_ = -1;
  bool manual_reset_ = false;
};

}  // namespace orv::win
