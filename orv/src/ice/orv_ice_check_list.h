// orv_ice_check_list.h: the operations on check lists and candidate lists
// that the ICE agent of a media stream applies (RFC 8445 section 6.1.2):
// forming a check list, initial states, inserting discovered pairs,
// unfreezing by foundation, role changes, carrying states over to a
// re-formed list, the end-of-checking queries, nominated-pair lookups, the
// default candidate and redundant candidates.
// A formed list keeps at most `max_pairs` pairs, the highest priorities
// (section 6.1.2.5), and each pair's check gets a transaction id from the
// secure generator.
// Thread: the lists belong to the thread of their media stream.
// Errors: none beyond allocation failure.
#pragma once

#include "orv_auto_ptr.h"
#include "orv_ice_model.h"

namespace orv::network::ice {

inline constexpr i32 max_pairs = 100;

auto_ptr<check_list> form_check_list(array_const_ref<candidate_ref> local, array_const_ref<candidate_ref> remote,
                                     role our_role);
// The first component-1 pair of each foundation becomes Waiting.
array<pair_ref>& set_initial_states(array<pair_ref>& pairs);
// Before the first pair of strictly lower priority; returns the index.
i32 insert_pair(array<pair_ref>& pairs, pair_ref pair);
array<pair_ref>& unfreeze_foundation(array<pair_ref>& pairs, string_const_ref foundation);
// Recomputes every priority for the role, then sorts.
array<pair_ref>& set_role(array<pair_ref>& pairs, role our_role);
// Every new pair gets `state`, or the state, check and check role of the
// old pair with the same local and remote candidates (component and
// address); valid-list entries of a succeeded old pair move to the new one.
void carry_over_states(array<pair_ref>& new_pairs, array<pair_ref>& valid, array_const_ref<pair_ref> old_pairs,
                       pair_state state);
bool all_pairs_done(array_const_ref<pair_ref> pairs) noexcept;
bool all_pairs_frozen(array_const_ref<pair_ref> pairs) noexcept;
bool has_waiting_pair(array_const_ref<pair_ref> pairs) noexcept;
// 1 when `a` has the lower priority, -1 the higher, 0 equal: sorting by it
// puts the highest priority first.
i32 compare_pair_priority(const candidate_pair& a, const candidate_pair& b) noexcept;
// The first pair in list order in `state`, or an empty reference.
pair_ref find_pair_in_state(array_const_ref<pair_ref> pairs, pair_state state);
// True when a pair whose local candidate has `component` is in the list.
bool has_pair_for_component(array_const_ref<pair_ref> pairs, i32 component) noexcept;
pair_ref find_first_nominated_pair(array_const_ref<pair_ref> pairs, i32 component);
pair_ref find_last_nominated_pair(array_const_ref<pair_ref> pairs, i32 component);
bool has_component(array_const_ref<candidate_ref> candidates, i32 component) noexcept;
// Index of the highest-merit host, server-reflexive or relayed candidate of
// the component (the earlier on a tie), or the list size.
i32 select_default_candidate(array_const_ref<candidate_ref> candidates, i32 component,
                             const default_candidate_merits& merits) noexcept;
// Of two candidates with equal addresses and the same base, the one with
// the higher priority stays, at the earlier place.
array<candidate_ref>& eliminate_redundant_candidates(array<candidate_ref>& candidates);

}  // namespace orv::network::ice
