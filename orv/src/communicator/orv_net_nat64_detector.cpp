// orv_net_nat64_detector.cpp: RFC 7050 prefix discovery; see
// orv_net_nat64_detector.h.
#include "orv_net_nat64_detector.h"

#include <algorithm>

#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2.h"

namespace orv::network {

// The list keeps the raw address of this object, so a subscription must stay where it was
// constructed until it fires or is destroyed.
nat64_detector::notify_state_changed_info::notify_state_changed_info(nat64_detector& detector,
                                                                     auto_ptr<message>&& pending)
    : detector_(&detector) {
  notifier_.set_pending(std::move(pending));
  detector.subscriptions_.push_back(this);
}

// A null `detector_` means the subscription has fired or the detector is gone; either way no list
// holds it any more.
nat64_detector::notify_state_changed_info::~notify_state_changed_info() {
  if (detector_ == nullptr) return;
  array<notify_state_changed_info*>& list = detector_->subscriptions_;
  auto* found = std::find(list.begin(), list.end(), this);
  if (found != list.end()) list.erase(static_cast<i32>(found - list.begin()), 1);
}

nat64_detector::nat64_detector(communicator2& owner)
    : query_([&owner](auto_ptr<dns::request>&& question, aaaa_answer done) {
        return owner.dns_query_aaaa(std::move(question), std::move(done));
      }) {}

nat64_detector::~nat64_detector() {
  // Handles may outlive the detector. Clearing their back pointers keeps their destructors away
  // from the dead list, and their messages are not posted.
  for (notify_state_changed_info* each : subscriptions_) each->detector_ = nullptr;
  subscriptions_.clear();
  pending_query_.reset();
}

nat64_translation_rule nat64_detector::well_known_rule() noexcept {
  nat64_translation_rule rule;
  rule.words[0] = 0x64;
  rule.words[1] = 0xFF9B;
  rule.prefix_length = 96;
  return rule;
}

string_const_ref nat64_detector::format_state(u32 state) noexcept {
  switch (state) {
    case default_state:
      return "default";
    case detecting:
      return "detecting";
    case ready:
      return "ready";
    default:
      return "!!!";
  }
}

void nat64_detector::detect() {
  // A second call while detecting or ready changes nothing; reset() must come first to detect
  // again.
  if (state_ != default_state) return;
  if (query_) {
    auto_ptr<dns::request> question = make_auto<dns::request>();
    question->name = stable_string(string_const_ref(well_known_name));
    pending_query_ = query_(std::move(question), aaaa_answer(this, &nat64_detector::dns_done));
  }
  // Without a handle the state goes from 0 directly to 2, so a subscriber sees one change and not
  // two. The answer must not arrive inside query_(), since dns_done() would then finish before
  // this line chose "detecting".
  set_state(pending_query_ ? detecting : ready);
}

void nat64_detector::reset() {
  // The query goes first, so that its answer cannot put a discovered rule back after the reset.
  pending_query_.reset();
  rule_ = well_known_rule();
  set_state(default_state);
}

// The length is checked before anything is touched. If the state is already 2, the new rule takes
// effect without a notification, because set_state() ignores an equal state.
bool nat64_detector::set_prefix(const ipv6_groups& prefix, i32 length) {
  if (length != 32 && length != 40 && length != 48 && length != 56 && length != 64 && length != 96) return false;
  pending_query_.reset();
  for (i32 i = 0; i < 8; ++i) rule_.words[i] = prefix[i];
  rule_.prefix_length = static_cast<u32>(length);
  set_state(ready);
  return true;
}

auto_ptr<handle> nat64_detector::notify_state_changed(auto_ptr<message>&& pending) {
  return make_auto<notify_state_changed_info>(*this, std::move(pending));
}

void nat64_detector::dns_done(auto_ptr<dns::request>, auto_ptr<array<dns::aaaa::record>> answers) {
  bool discovered = false;
  if (answers) {
    for (const dns::aaaa::record& each : *answers) {
      // The rule changes only when an answer holds a well-known address.
      nat64_translation_rule found;
      if (nat64_translation_rule::discover(each.address, found)) {
        rule_ = found;
        discovered = true;
        break;
      }
    }
  }
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::nat64_detector::dns_done");
    log.append_message(discovered ? "\nDiscovered the translation rule."
                                  : "\nFailed to discover the translation rule.");
    // After a failed discovery this logs the rule that stays in force.
    string text;
    rule_.format(text);
    log.set_string_attribute("Translation Rule", text);
  }
  pending_query_.reset();
  set_state(ready);
}

void nat64_detector::set_state(u32 next) {
  if (next == state_) return;
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::network::nat64_detector::set_state");
    log.set_attribute("State", format_state(state_));
    log.set_attribute("Next State", format_state(next));
  }
  state_ = next;
  // One-shot: each subscription fires once, last first, then the list is
  // empty.
  array<notify_state_changed_info*> fired = std::move(subscriptions_);
  // The list is emptied before anything is posted, so a later subscription waits for the next
  // change. With three subscriptions the loop posts 2, 1, 0.
  subscriptions_.clear();
  for (i32 i = fired.size() - 1; i >= 0; --i) {
    // Detached first, so the handle's destructor no longer looks for itself in the list.
    fired[i]->detector_ = nullptr;
    fired[i]->notifier_.post();
  }
}

}  // namespace orv::network
