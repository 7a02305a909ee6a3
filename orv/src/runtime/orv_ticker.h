// orv_ticker.h: cheap periodic callbacks in steps of 100 ms, without a timer
// per component.
//
//   orv::ticker::user ticks;   // a reference on the thread's shared ticker
//   auto_ptr<orv::ticker::entry> keep_alive =
//       ticks->add(ORV_HERE, [this](int periods) { send_keep_alive(); }, 30000);
//
// One ticker per thread is shared through the service provider under
// "orv::ticker"; the first reference creates it, the last destroys it. It is
// driven by one repeating message of the process message loop every 100 ms.
// Each tick reads the monotonic counter (orv::time::hidden, whose source
// tests replace) and derives the tick index t = milliseconds since the
// ticker's creation / 100. An entry with a period of p ticks (its period in
// ms rounded up to whole 100 ms steps, at least one) and phase q (the
// registration number modulo p) is called when the indices passed since the
// previous tick hold some i with (q + i) mod p = 0, once per tick, with the
// number of such i: when the loop was busy or the machine slept, the count
// says how many periods passed. Phases spread entries of equal periods over
// different ticks.
// Callbacks may add and destroy entries, their own included, during a tick:
// an entry added during a tick is visited in the same pass, a destroyed one
// is skipped without disturbing the others, and a callback object survives
// its own call.
// Owns: the ticker owns its tick message; each entry owns its callback and
//   holds a reference on the ticker (destroying the entry unregisters it).
// Thread: loop-bound: the ticker, its entries and callbacks belong to the
//   message loop's thread.
// Errors: allocation failures throw `orv::out_of_memory_exception` or
//   std::bad_alloc; nothing else fails. Exceptions escaping a callback leave
//   the tick (the message loop reports them); the ticker stays consistent.
#pragma once

#include <utility>

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_location.h"
#include "orv_message.h"
#include "orv_message_loop.h"
#include "orv_service_provider.h"
#include "orv_types.h"

namespace orv {

class ticker : noncopyable {
 public:
  class entry;
  class user;
  struct shared_record;

  // The tick period in milliseconds.
  static constexpr i32 resolution() { return 100; }
  // "orv::ticker", the name in the service provider.
  static string_const_ref service_name() noexcept;

  // Takes one reference on the thread's shared ticker (found through the
  // handle), creating and registering it when there is none.
  static ticker& instance(service_provider& services);
  // Drops a reference taken with instance(); the last one unregisters and
  // destroys the ticker (its repeating message stops).
  static void release_shared(service_provider& services) noexcept;

  // Registers a callback called with the number of elapsed periods; a
  // period of 0 or below counts as 1 ms (one tick). Destroying the entry
  // unregisters it.
  [[nodiscard]] auto_ptr<entry> add(const location& at, callback<void(int)> function, i32 period_ms);

  // The tick handler that the repeating message runs.
  void on_tick();

 private:
  ticker();
  ~ticker();

  void remove(entry* removed) noexcept;

  message_loop loop_;  // destroyed last: the notifier cancels into it
  notifier notifier_;
  i64 start_counter_;
  array<entry*> entries_;  // registration order
  u32 registrations_ = 0;  // entries ever added; seeds the phases
  u32 last_tick_ = 0;
  i32 position_ = 0;  // the entry being visited during a tick
};

// What the service provider holds under "orv::ticker".
struct ticker::shared_record {
  i32 references = 1;
  ticker object;
};

// One registration.
class ticker::entry final : public handle {
 public:
  ~entry() override;

  u32 period() const noexcept { return period_; }
  u32 phase() const noexcept { return phase_; }
  const location& where() const noexcept { return where_; }

 private:
  friend class ticker;
  entry(const location& at, callback<void(int)>&& function, u32 phase, u32 period, u32 last_tick);

  // The callback in a block that a tick keeps alive while it runs.
  struct callback_block : intrusive_counted {
    explicit callback_block(callback<void(int)>&& f) : function(std::move(f)) {}
    callback<void(int)> function;
  };

  // The number of i with last < i <= now and (phase + i) mod period = 0,
  // given that next_due_ is the first such i after `last`; moves next_due_
  // past `now`.
  u32 take_periods(u32 now) noexcept;

  location where_;
  shared_ptr_intrusive<callback_block> callback_;
  u32 phase_;
  u32 period_;
  u32 next_due_;  // the first tick index after the last processed one at which it fires
  service_provider services_;
  ticker* ticker_;  // the shared ticker, held through services_
};

// A reference on the thread's shared ticker for the holder's lifetime.
class ticker::user : noncopyable {
 public:
  user() : ticker_(&instance(services_)) {}
  ~user() { release_shared(services_); }

  ticker& get() const noexcept { return *ticker_; }
  ticker* operator->() const noexcept { return ticker_; }

 private:
  service_provider services_;
  ticker* ticker_;
};

}  // namespace orv
