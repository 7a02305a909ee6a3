// orv_ice_check_list.cpp: check-list operations; see orv_ice_check_list.h.
#include "orv_ice_check_list.h"

#include <algorithm>

#include "orv_random_fortuna.h"

namespace orv::network::ice {
namespace {

bool is_ipv4(const orv::network::address& value) noexcept { return value.ipv4 != 0; }

// The stable sort leaves pairs of equal priority in their existing order, so form_check_list and
// set_role give a repeatable order on ties.
void sort_by_priority(array<pair_ref>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const pair_ref& a, const pair_ref& b) { return compare_pair_priority(*a, *b) < 0; });
}

// Compares by value because a re-formed list may hold new candidate objects for the same transport
// address; type, base and priority play no part.
bool same_candidate(const candidate& a, const candidate& b) noexcept {
  return a.component == b.component && a.address == b.address;
}

bool nominated_in(const pair_ref& pair, i32 component) noexcept {
  return pair->nominated && pair->local->component == component;
}

}  // namespace

auto_ptr<check_list> form_check_list(array_const_ref<candidate_ref> local, array_const_ref<candidate_ref> remote,
                                     role our_role) {
  auto_ptr<check_list> out(new check_list);
  array<pair_ref>& pairs = out->pairs;
  for (const candidate_ref& l : local) {
    for (const candidate_ref& r : remote) {
      // Pairs never cross components or address families. A candidate with no remote counterpart
      // of its kind contributes nothing, so the list may end up empty.
      if (l->component != r->component || is_ipv4(l->address) != is_ipv4(r->address)) continue;
      pairs.push_back(make_candidate_pair(l, r, our_role));
    }
  }
  // The sort must come before the two steps that drop pairs: both take a lower index to mean an
  // equal or higher priority.
  sort_by_priority(pairs);
  // RFC 8445 section 6.1.2.4: a server-reflexive local candidate is
  // replaced by its base; the pair keeps its priority and foundation.
  for (i32 i = pairs.size() - 1; i >= 0; --i) {
    candidate_pair& p = *pairs[i];
    // This is what creates duplicates. With host H and reflexive S based on H, the pairs (H, R)
    // and (S, R) both become (H, R), and the next loop keeps only the one that sorted first.
    if (p.local->type == candidate_type::server_reflexive && p.local->base) p.local = candidate_ref(p.local->base);
  }
  // A pair whose local and remote candidates both equal those of a pair of
  // higher priority is redundant.
  for (i32 i = pairs.size() - 1; i >= 1; --i) {
    // Walking i from the end means erase(i) shifts only pairs already examined. Candidates are
    // compared by object identity, which works because a replaced local candidate is the base
    // object itself.
    for (i32 j = i - 1; j >= 0; --j) {
      if (pairs[j]->local.get() == pairs[i]->local.get() && pairs[j]->remote.get() == pairs[i]->remote.get()) {
        pairs.erase(i, 1);
        break;
      }
    }
  }
  // Section 6.1.2.5: the list is limited, the lowest priorities go.
  if (pairs.size() > max_pairs) pairs.erase(max_pairs, pairs.size() - max_pairs);
  // Randomises bytes 4 to 15 of the 16-byte check and leaves the first four alone. It runs after
  // the list is cut, so dropped pairs use up no random bytes.
  for (i32 i = pairs.size() - 1; i >= 0; --i) random::fill(array_ref<u8>(pairs[i]->check + 4, 12));
  return out;
}

array<pair_ref>& set_initial_states(array<pair_ref>& pairs) {
  array<string> seen;
  for (pair_ref& p : pairs) {
    // Pairs of other components keep their state here; unfreeze_foundation can move them to
    // waiting later.
    if (p->local->component != 1) continue;
    bool known = false;
    for (const string& f : seen) {
      if (f == p->foundation) known = true;
    }
    // In a sorted list the first pair seen is the foundation's highest priority. For foundations
    // A, B, A the first two pairs become waiting and the third is unchanged.
    if (known) continue;
    p->state = pair_state::waiting;
    seen.push_back(p->foundation);
  }
  return pairs;
}

// Needs a list already sorted by descending priority. Inserting 7 into 9, 7, 7, 3 returns index 3,
// after its equals. The max_pairs limit is not applied here.
i32 insert_pair(array<pair_ref>& pairs, pair_ref pair) {
  i32 at = 0;
  while (at < pairs.size() && pairs[at]->priority >= pair->priority) ++at;
  pairs.insert(at, std::move(pair));
  return at;
}

array<pair_ref>& unfreeze_foundation(array<pair_ref>& pairs, string_const_ref foundation) {
  for (pair_ref& p : pairs) {
    // Only frozen pairs change, so a check that is running or finished is not started again.
    if (p->state == pair_state::frozen && p->foundation == foundation) p->state = pair_state::waiting;
  }
  return pairs;
}

array<pair_ref>& set_role(array<pair_ref>& pairs, role our_role) {
  // Every priority must be recomputed before sorting, as the order depends on the role. States and
  // check ids stay with their pairs.
  for (pair_ref& p : pairs) p->priority = compute_pair_priority(p->local->priority, p->remote->priority, our_role);
  sort_by_priority(pairs);
  return pairs;
}

void carry_over_states(array<pair_ref>& new_pairs, array<pair_ref>& valid, array_const_ref<pair_ref> old_pairs,
                       pair_state state) {
  for (i32 i = new_pairs.size() - 1; i >= 0; --i) {
    const pair_ref& fresh = new_pairs[i];
    fresh->state = state;
    // Searches from the end and stops at the first match, so if several old pairs match, the last
    // one in the list supplies the state.
    for (i32 j = old_pairs.size() - 1; j >= 0; --j) {
      const pair_ref& old = old_pairs[j];
      if (!same_candidate(*old->local, *fresh->local) || !same_candidate(*old->remote, *fresh->remote)) continue;
      fresh->state = old->state;
      fresh->check_role = old->check_role;
      // A check still in flight is answered with the old transaction id:
      // the new pair must match that answer.
      for (i32 k = 0; k < 16; ++k) fresh->check[k] = old->check[k];
      if (old->state == pair_state::succeeded) {
        // The valid list may hold the old pair itself or pairs that name it as their generating
        // pair. Both are redirected in place, so the list's order is kept and later identity
        // comparisons find the new pair.
        for (pair_ref& v : valid) {
          if (v.get() == old.get()) {
            v = fresh;
          } else if (v->generating_pair.get() == old.get()) {
            v->generating_pair = fresh;
          }
        }
      }
      break;
    }
  }
}

// An empty list counts as done, and all_pairs_frozen likewise answers true for one; callers that
// need at least one pair must check the size.
bool all_pairs_done(array_const_ref<pair_ref> pairs) noexcept {
  for (const pair_ref& p : pairs) {
    if (p->state != pair_state::succeeded && p->state != pair_state::failed) return false;
  }
  return true;
}

bool all_pairs_frozen(array_const_ref<pair_ref> pairs) noexcept {
  for (const pair_ref& p : pairs) {
    if (p->state != pair_state::frozen) return false;
  }
  return true;
}

bool has_waiting_pair(array_const_ref<pair_ref> pairs) noexcept {
  for (const pair_ref& p : pairs) {
    if (p->state == pair_state::waiting) return true;
  }
  return false;
}

pair_ref find_first_nominated_pair(array_const_ref<pair_ref> pairs, i32 component) {
  for (const pair_ref& p : pairs) {
    if (nominated_in(p, component)) return p;
  }
  return {};
}

// In a list sorted by priority this gives the lowest-priority nominated pair, the opposite end
// from find_first_nominated_pair.
pair_ref find_last_nominated_pair(array_const_ref<pair_ref> pairs, i32 component) {
  for (i32 i = pairs.size() - 1; i >= 0; --i) {
    if (nominated_in(pairs[i], component)) return pairs[i];
  }
  return {};
}

bool has_component(array_const_ref<candidate_ref> candidates, i32 component) noexcept {
  for (const candidate_ref& c : candidates) {
    if (c->component == component) return true;
  }
  return false;
}

i32 select_default_candidate(array_const_ref<candidate_ref> candidates, i32 component,
                             const default_candidate_merits& merits) noexcept {
  // The list size stands for "nothing chosen yet" and is also the answer when no candidate
  // qualifies, so check the result before indexing.
  i32 best = candidates.size();
  i32 best_merit = 0;
  for (i32 i = 0; i < candidates.size(); ++i) {
    const candidate& c = *candidates[i];
    if (c.component != component) continue;
    i32 merit = 0;
    switch (c.type) {
      case candidate_type::host: merit = merits.host; break;
      case candidate_type::server_reflexive: merit = merits.server_reflexive; break;
      case candidate_type::relayed: merit = merits.relayed; break;
      // This continues the for loop, so a candidate of another type is skipped altogether rather
      // than competing with merit 0.
      default: continue;
    }
    // The first test lets the first eligible candidate win even with merit 0 or less. With merits
    // host 1 and relayed 3, the list host, relayed, relayed gives index 1.
    if (best == candidates.size() || merit > best_merit) {
      best = i;
      best_merit = merit;
    }
  }
  return best;
}

array<candidate_ref>& eliminate_redundant_candidates(array<candidate_ref>& candidates) {
  for (i32 i = candidates.size() - 1; i >= 1; --i) {
    for (i32 j = i - 1; j >= 0; --j) {
      if (!(candidates[i]->address == candidates[j]->address) ||
          candidates[i]->base.get() != candidates[j]->base.get()) {
        continue;
      }
      // With priority 5 at index 0 and 8 at index 2, the swap moves 8 to index 0 and the erase
      // removes 5. The survivor is compared again once i reaches its place.
      if (candidates[i]->priority > candidates[j]->priority) std::swap(candidates[i], candidates[j]);
      candidates.erase(i, 1);
      break;
    }
  }
  return candidates;
}

// The reversed sign makes an ascending sort put high priorities first. Comparing instead of
// subtracting avoids a difference that might not fit in i32.
i32 compare_pair_priority(const candidate_pair& a, const candidate_pair& b) noexcept {
  if (a.priority < b.priority) return 1;
  return a.priority > b.priority ? -1 : 0;
}

pair_ref find_pair_in_state(array_const_ref<pair_ref> pairs, pair_state state) {
  for (const pair_ref& pair : pairs) {
    if (pair->state == state) return pair;
  }
  return pair_ref();
}

bool has_pair_for_component(array_const_ref<pair_ref> pairs, i32 component) noexcept {
  for (const pair_ref& pair : pairs) {
    if (pair->local->component == component) return true;
  }
  return false;
}

}  // namespace orv::network::ice
