// Sip_SharedDelivery.h: the posted message through which the user agent
// core hands results and notifications to its users (internal to the core):
// it owns a copy of the user's callback and whatever the delivery carries,
// and runs them once when the loop handles it; cancelling it (releasing the
// handle, entry or node whose notifier posted it) destroys both unrun.
// Thread: the core's loop thread.
#pragma once

#include <type_traits>
#include <utility>

#include "orv_auto_ptr.h"
#include "orv_location.h"
#include "orv_message.h"

namespace Sip::Detail {

template <class Work>
class Delivery final : public orv::message {
 public:
  Delivery(const orv::location& at, Work&& work) : orv::message(at), m_work(std::move(work)) {}
  void handle() override { m_work(); }

 private:
  Work m_work;
};

// A message running `work` (a mutable lambda owning what it delivers).
template <class Work>
orv::auto_ptr<orv::message> makeDelivery(const orv::location& at, Work&& work) {
  return orv::auto_ptr<orv::message>(orv::make_auto<Delivery<std::decay_t<Work>>>(at, std::forward<Work>(work)));
}

}  // namespace Sip::Detail
