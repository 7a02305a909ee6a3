// orv_net_nat64_detector.h: `orv::network::nat64_detector`, the discovery
// of the network's NAT64 prefix (RFC 7050): one AAAA query for
// "ipv4only.arpa", whose answers are searched for 192.0.0.170 or .171 at
// the RFC 6052 positions (nat64_translation_rule::discover). Users
// synthesize IPv6 addresses of IPv4-only peers from the rule.
//
// States:
//   0 "default"   -> detect(): 1 when the query started, else 2
//   1 "detecting" -> the answer (found or not): 2
//   any           -> reset(): 0 (query cancelled, rule back to 64:ff9b::/96)
// The rule is 64:ff9b::/96 until an answer replaces it; a failed, empty or
// unusable answer still ends in 2 with that rule (RFC 7050 section 3 lets
// the well-known prefix serve then). set_prefix() installs a known rule
// directly (a configured prefix) and makes the state 2.
// Subscriptions are one-shot: each fires once, at the next change, by
// posting the message its subscriber gave; a subscriber that wants more
// subscribes again.
// Owns: its query handle and the subscription list (not the subscriptions).
// Thread: loop-bound; the answer and the subscription messages are posted.
// Errors: none; a query that cannot start counts as detection done.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_string.h"

namespace orv::network {

class communicator2;

class nat64_detector : noncopyable {
 public:
  enum state_value : u32 { default_state = 0, detecting = 1, ready = 2 };

  using aaaa_answer = callback<void(auto_ptr<dns::request>, auto_ptr<array<dns::aaaa::record>>)>;
  // Starts an AAAA query; a null handle when it cannot start.
  using aaaa_query = callback<auto_ptr<handle>(auto_ptr<dns::request>&&, aaaa_answer)>;

  // The well-known name of RFC 7050 section 2.
  static constexpr const char* well_known_name = "ipv4only.arpa";

  // A subscription for the next state change; its message (given by the
  // subscriber) is posted to the process message loop then. Destroying it
  // before that withdraws it. Keep it as an `auto_ptr<handle>`.
  class notify_state_changed_info final : public handle {
   public:
    notify_state_changed_info(nat64_detector& detector, auto_ptr<message>&& pending);
    ~notify_state_changed_info() override;

   private:
    friend class nat64_detector;
    nat64_detector* detector_;
    notifier notifier_;
  };

  // Without a query function detect() finds nothing (state 2 at once).
  nat64_detector() = default;
  explicit nat64_detector(aaaa_query query) : query_(std::move(query)) {}
  // Queries through the communicator's dns_query_aaaa.
  explicit nat64_detector(communicator2& owner);
  ~nat64_detector();

  // "default", "detecting", "ready"; "!!!" for another value.
  static string_const_ref format_state(u32 state) noexcept;
  static string_const_ref state_name(u32 state) noexcept { return format_state(state); }

  u32 state() const noexcept { return state_; }
  const nat64_translation_rule& rule() const noexcept { return rule_; }

  // In state 0 only: starts the query.
  void detect();
  // The same as detect(); the SIP transport's name for it.
  void start() { detect(); }
  // Cancels the query, restores 64:ff9b::/96, state 0.
  void reset();
  // Installs `prefix` of `length` bits (32, 40, 48, 56, 64 or 96) as the
  // rule, state 2; false (nothing changed) for another length.
  bool set_prefix(const ipv6_groups& prefix, i32 length);
  // The IPv6 address that embeds `ipv4` under the rule (RFC 6052 2.2).
  void synthesize_ipv6(u32 ipv4, ipv6_groups& out) const noexcept { rule_.synthesize_groups(ipv4, out); }

  // Subscribes for the next change (a notify_state_changed_info).
  [[nodiscard]] auto_ptr<handle> notify_state_changed(auto_ptr<message>&& pending);

 private:
  void dns_done(auto_ptr<dns::request> question, auto_ptr<array<dns::aaaa::record>> answers);
  void set_state(u32 next);
  static nat64_translation_rule well_known_rule() noexcept;

  aaaa_query query_;
  u32 state_ = default_state;
  array<notify_state_changed_info*> subscriptions_;
  nat64_translation_rule rule_ = well_known_rule();
  auto_ptr<handle> pending_query_;
};

}  // namespace orv::network
