#include "orv_ticker.h"

#include <utility>

#include "orv_time.h"

namespace orv {

string_const_ref ticker::service_name() noexcept {
  return "orv::ticker";
}

ticker& ticker::instance(service_provider& services) {
  auto* record = static_cast<shared_record*>(services.find(service_name()));
  if (record != nullptr) {
    ++record->references;
    return record->object;
  }
  auto_ptr<shared_record> created(make_auto<shared_record>());
  services.set(service_name(), created.get());
  return created.release()->object;
}

void ticker::release_shared(service_provider& services) noexcept {
  auto* record = static_cast<shared_record*>(services.find(service_name()));
  if (record == nullptr) return;
  if (--record->references > 0) return;
  services.set(service_name(), nullptr);  // removing never allocates
  delete record;
}

ticker::ticker() : start_counter_(time::hidden::performance_counter()) {
  notifier_.post_repeating(make_fun_message(ORV_HERE, callback<void()>(this, &ticker::on_tick)),
                           static_cast<u32>(resolution()));
}

ticker::~ticker() {
  notifier_.cancel_all();
}

auto_ptr<ticker::entry> ticker::add(const location& at, callback<void(int)> function, i32 period_ms) {
  const i64 milliseconds = period_ms < 1 ? 1 : period_ms;
  const u32 period = static_cast<u32>((milliseconds + resolution() - 1) / resolution());
  const u32 sequence = registrations_++;
  auto_ptr<entry> added(new entry(at, std::move(function), sequence % period, period, last_tick_));
  // A failed append destroys the entry, whose removal finds nothing.
  entries_.push_back(added.get());
  return added;
}

void ticker::remove(entry* removed) noexcept {
  for (i32 i = 0; i < entries_.size(); ++i) {
    if (entries_[i] != removed) continue;
    entries_.erase(i, 1);
    // A tick in progress neither skips nor repeats an entry.
    if (i <= position_) --position_;
    return;
  }
}

void ticker::on_tick() {
  // The reference keeps the ticker alive through every callback of this
  // tick; dropping it at the end may destroy the ticker.
  user holding;
  const i64 frequency = time::hidden::performance_frequency();
  i64 elapsed = time::hidden::performance_counter() - start_counter_;
  if (elapsed < 0) elapsed = 0;
  const i64 elapsed_ms = elapsed / frequency * 1000 + elapsed % frequency * 1000 / frequency;
  const u32 now = static_cast<u32>(elapsed_ms / resolution());
  if (now == last_tick_) return;
  for (position_ = 0; position_ < entries_.size(); ++position_) {
    entry* visited = entries_[position_];
    const u32 count = visited->take_periods(now);
    if (count == 0) continue;
    // The block outlives the call even when the callback destroys its entry.
    const shared_ptr_intrusive<entry::callback_block> held(visited->callback_);
    held->function(count > 0x7fffffffu ? 0x7fffffff : static_cast<int>(count));
  }
  last_tick_ = now;
}

// ---------------------------------------------------------------------------

ticker::entry::entry(const location& at, callback<void(int)>&& function, u32 phase, u32 period, u32 last_tick)
    : where_(at),
      callback_(make_intrusive<callback_block>(std::move(function))),
      phase_(phase),
      period_(period),
      // The indices at which it fires are r, r + period, ... with
      // r = (period - phase) mod period; the first one after last_tick.
      next_due_(last_tick + period - (last_tick + phase) % period),
      ticker_(&instance(services_)) {}

ticker::entry::~entry() {
  ticker_->remove(this);
  release_shared(services_);
}

u32 ticker::entry::take_periods(u32 now) noexcept {
  if (now < next_due_) return 0;
  const u32 count = (now - next_due_) / period_ + 1;
  next_due_ += count * period_;
  return count;
}

}  // namespace orv
