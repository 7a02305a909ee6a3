// Check-list operations on small fixtures: forming (families, components,
// server-reflexive bases, redundancy, the 100-pair cap, fresh check ids),
// initial states, insertion, unfreezing, role changes, carrying states over,
// the queries, and the candidate-list operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_ice_check_list.h"
#include "orv_test_support.h"

namespace orv::network::ice {
namespace {

using testing_support::std_text;

candidate_ref ice_list_candidate(candidate_type type, const char* ip, u16 port, u32 priority, i32 component = 1,
                                 const char* foundation = "f") {
  candidate_ref c = make_candidate();
  c->type = type;
  c->address = orv::network::address::parse(ip, port);
  c->priority = priority;
  c->component = component;
  c->foundation = string(foundation);
  return c;
}

pair_ref ice_list_pair(u32 local_priority, u32 remote_priority, const char* foundation = "f", i32 component = 1) {
  pair_ref p = make_candidate_pair(ice_list_candidate(candidate_type::host, "192.0.2.1", 1, local_priority, component),
                                   ice_list_candidate(candidate_type::host, "198.51.100.1", 2, remote_priority, component),
                                   role::controlling);
  // Replaces the foundation that make_candidate_pair joined from both candidates, here "ff", so
  // that tests can group pairs by one plain name.
  p->foundation = string(foundation);
  return p;
}

TEST(IceCheckList, FormingPairsPrunesAndCaps) {
  const candidate_ref host = ice_list_candidate(candidate_type::host, "192.0.2.1", 5000, 2000);
  const candidate_ref srflx = ice_list_candidate(candidate_type::server_reflexive, "203.0.113.5", 6000, 1000);
  srflx->base = host;
  const candidate_ref host2 = ice_list_candidate(candidate_type::host, "192.0.2.1", 5001, 2000, 2);
  const candidate_ref v6 = ice_list_candidate(candidate_type::host, "[2001:db8::1]", 5000, 3000);
  array<candidate_ref> local;
  for (const candidate_ref& c : {srflx, host, host2, v6}) local.push_back(c);
  array<candidate_ref> remote;
  remote.push_back(ice_list_candidate(candidate_type::host, "198.51.100.1", 7000, 1500));

  const auto_ptr<check_list> list = form_check_list(local.ref(), remote.ref(), role::controlling);
  // The IPv6 and the component-2 candidates pair with nothing; the
  // server-reflexive pair becomes host-to-remote and duplicates the host
  // pair, which has the higher priority and stays.
  ASSERT_EQ(list->pairs.size(), 1);
  EXPECT_EQ(list->pairs[0]->local.get(), host.get());
  // Both pairs would have the host as local candidate, so it is the priority that tells which one
  // survived: 2^32 * 1500 + 4000 + 1 for the host pair, against 2^32 * 1000 + 3000 for the
  // server-reflexive one.
  EXPECT_EQ(list->pairs[0]->priority, compute_pair_priority(2000, 1500, role::controlling));
  EXPECT_EQ(list->state, check_list_state::running);
  const u8* check = list->pairs[0]->check;
  // The check id starts with four fixed bytes, compared most significant first. The leading byte
  // 0x21 is below 0x80, so shifting it by 24 stays within a signed 32-bit int.
  EXPECT_EQ(check[0] << 24 | check[1] << 16 | check[2] << 8 | check[3], 0x2112A442);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(check + 4), 12), std::string(12, '\0'));

  // 11 x 11 candidates: 121 pairs, capped at the 100 best, in order.
  array<candidate_ref> many_local;
  array<candidate_ref> many_remote;
  for (u16 i = 0; i < 11; ++i) {
    // Different ports keep the pairs from being redundant. The remote priorities, 500 to 510, are
    // below the local ones, 1000 to 1010, so the remote value ranks a pair and the local value
    // breaks ties.
    many_local.push_back(ice_list_candidate(candidate_type::host, "192.0.2.1", static_cast<u16>(100 + i), 1000 + i));
    many_remote.push_back(ice_list_candidate(candidate_type::host, "198.51.100.1", static_cast<u16>(200 + i), 500 + i));
  }
  const auto_ptr<check_list> big = form_check_list(many_local.ref(), many_remote.ref(), role::controlled);
  // The nine remotes from 510 down to 502 fill 99 places with their eleven locals each, and the
  // last place goes to local 1010 with remote 501. The other 21 pairs are dropped.
  ASSERT_EQ(big->pairs.size(), max_pairs);
  EXPECT_EQ(big->pairs[0]->priority, compute_pair_priority(1010, 510, role::controlled));
  for (i32 i = 1; i < big->pairs.size(); ++i) EXPECT_GE(big->pairs[i - 1]->priority, big->pairs[i]->priority);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(big->pairs[0]->check + 4), 12),
            std::string(reinterpret_cast<const char*>(big->pairs[1]->check + 4), 12));
}

TEST(IceCheckList, StatesInsertionAndRoles) {
  array<pair_ref> pairs;
  // The remote priority is 1 throughout, so the local one decides: 50 gives 2^32 + 101, 40 gives
  // 2^32 + 81. The insertion indexes below rely on this falling order.
  for (u32 p : {50u, 40u, 30u, 20u}) pairs.push_back(ice_list_pair(p, 1, "same"));
  pairs.push_back(ice_list_pair(10, 1, "other", 2));
  EXPECT_TRUE(all_pairs_frozen(pairs.ref()));
  EXPECT_FALSE(has_waiting_pair(pairs.ref()));
  // One pair starts the list. The pair with foundation "other" stays frozen too, until
  // unfreeze_foundation names its foundation.
  set_initial_states(pairs);
  EXPECT_EQ(pairs[0]->state, pair_state::waiting);
  for (i32 i = 1; i < 5; ++i) EXPECT_EQ(pairs[i]->state, pair_state::frozen) << i;
  EXPECT_TRUE(has_waiting_pair(pairs.ref()));
  EXPECT_FALSE(all_pairs_frozen(pairs.ref()));

  unfreeze_foundation(pairs, "other");
  EXPECT_EQ(pairs[4]->state, pair_state::waiting);
  EXPECT_EQ(pairs[1]->state, pair_state::frozen);

  // Equal priority goes after the existing pairs.
  const pair_ref equal = ice_list_pair(30, 1);
  // The result is the index of the new pair. The list holds 50, 40, 30, 20, 10 at this point, so a
  // second 30 lands at index 3, behind the one at index 2.
  EXPECT_EQ(insert_pair(pairs, equal), 3);
  EXPECT_EQ(insert_pair(pairs, ice_list_pair(99, 1)), 0);
  // The pair priority is 0 here, below the rest. The index is stored first because inside one
  // EXPECT_EQ the insertion and the size() call would have no fixed order.
  const i32 last = insert_pair(pairs, ice_list_pair(0, 0));
  EXPECT_EQ(last, pairs.size() - 1);

  // Controlled: the remote side's priorities lead.
  array<pair_ref> two;
  two.push_back(ice_list_pair(100, 1));
  two.push_back(ice_list_pair(1, 200));
  two[0]->priority = compute_pair_priority(100, 1, role::controlling);
  // Recomputes the priorities and sorts again. The smaller value is 1 in both pairs, so twice the
  // larger one decides: 2^32 + 400 + 1 moves ahead of 2^32 + 200. The final 1 appears because the
  // remote side now controls and has the larger value.
  set_role(two, role::controlled);
  EXPECT_EQ(two[0]->local->priority, 1u);
  EXPECT_EQ(two[0]->priority, compute_pair_priority(1, 200, role::controlled));

  // Both questions are true for an empty list, so a caller that needs at least one pair has to
  // check for that itself.
  EXPECT_TRUE(all_pairs_done(array_const_ref<pair_ref>()));
  EXPECT_TRUE(all_pairs_frozen(array_const_ref<pair_ref>()));
  two[0]->state = pair_state::succeeded;
  EXPECT_FALSE(all_pairs_done(two.ref()));
  two[1]->state = pair_state::failed;
  EXPECT_TRUE(all_pairs_done(two.ref()));
}

TEST(IceCheckList, CarryingStatesOverMovesValidPairs) {
  array<pair_ref> old_pairs;
  old_pairs.push_back(ice_list_pair(10, 20));
  old_pairs.push_back(ice_list_pair(10, 20));
  old_pairs[1]->remote->address.port = 99;  // matches nothing new
  old_pairs[0]->state = pair_state::succeeded;
  old_pairs[0]->check_role = role::controlled;
  old_pairs[0]->check[15] = 0x5A;
  const pair_ref discovered = ice_list_pair(11, 21);
  // This pair is in the valid list but not among the old pairs; its link to the old pair has to be
  // redirected along with the list entry.
  discovered->generating_pair = old_pairs[0];
  array<pair_ref> valid;
  valid.push_back(old_pairs[0]);
  valid.push_back(discovered);

  array<pair_ref> fresh;
  fresh.push_back(ice_list_pair(10, 20));   // same addresses as old_pairs[0]
  fresh.push_back(ice_list_pair(10, 20));
  fresh[1]->local->address.port = 77;       // new
  fresh.push_back(ice_list_pair(10, 20));
  fresh[2]->remote->component = 2;          // same addresses, other component
  // Matching compares addresses and components. A new pair without a match gets the state passed
  // as the last argument, here waiting.
  carry_over_states(fresh, valid, old_pairs.ref(), pair_state::waiting);
  EXPECT_EQ(fresh[0]->state, pair_state::succeeded);
  EXPECT_EQ(fresh[0]->check_role, role::controlled);
  EXPECT_EQ(fresh[0]->check[15], 0x5A);  // an answer to the old check still matches
  EXPECT_EQ(fresh[1]->state, pair_state::waiting);
  EXPECT_EQ(fresh[2]->state, pair_state::waiting);
  // The valid list is changed in place and now holds the new pair object. Otherwise it would go on
  // pointing at a pair that is not in the new list.
  EXPECT_EQ(valid[0].get(), fresh[0].get());
  EXPECT_EQ(discovered->generating_pair.get(), fresh[0].get());
}

TEST(IceCheckList, NominatedPairsAndCandidateLists) {
  array<pair_ref> pairs;
  for (i32 i = 0; i < 4; ++i) pairs.push_back(ice_list_pair(static_cast<u32>(100 - i), 1, "f", i < 3 ? 1 : 2));
  EXPECT_FALSE(find_first_nominated_pair(pairs.ref(), 1));
  pairs[1]->nominated = true;
  pairs[2]->nominated = true;
  pairs[3]->nominated = true;
  EXPECT_EQ(find_first_nominated_pair(pairs.ref(), 1).get(), pairs[1].get());
  EXPECT_EQ(find_last_nominated_pair(pairs.ref(), 1).get(), pairs[2].get());
  EXPECT_EQ(find_last_nominated_pair(pairs.ref(), 2).get(), pairs[3].get());

  const default_candidate_merits merits;
  struct row {
    std::vector<candidate_type> types;
    i32 expected;
  };
  const row rows[] = {
      {{candidate_type::host, candidate_type::server_reflexive, candidate_type::relayed}, 2},
      {{candidate_type::relayed, candidate_type::relayed}, 0},
      {{candidate_type::host, candidate_type::server_reflexive}, 1},
      {{candidate_type::peer_reflexive, candidate_type::peer_reflexive}, 2},
      {{}, 0},
  };
  for (const row& r : rows) {
    array<candidate_ref> list;
    for (candidate_type t : r.types) list.push_back(ice_list_candidate(t, "192.0.2.1", 1, 1));
    list.push_back(ice_list_candidate(candidate_type::relayed, "192.0.2.1", 1, 1, 2));  // other component
    // An index equal to the number of types stands for no choice, which the function reports as
    // the list size, counting the extra candidate. Two peer-reflexive candidates expect 2, so the
    // result must be 3; the empty row gives 1.
    EXPECT_EQ(select_default_candidate(list.ref(), 1, merits), r.expected == static_cast<i32>(r.types.size())
                                                                  ? list.size()
                                                                  : r.expected);
  }
  array<candidate_ref> only_other;
  only_other.push_back(ice_list_candidate(candidate_type::host, "192.0.2.1", 1, 1, 2));
  EXPECT_TRUE(has_component(only_other.ref(), 2));
  EXPECT_FALSE(has_component(only_other.ref(), 1));
  EXPECT_EQ(select_default_candidate(only_other.ref(), 1, merits), 1);

  // Equal addresses without base: the higher priority stays, in front.
  array<candidate_ref> candidates;
  candidates.push_back(ice_list_candidate(candidate_type::host, "192.0.2.1", 5000, 5));
  candidates.push_back(ice_list_candidate(candidate_type::host, "192.0.2.2", 5000, 7));
  candidates.push_back(ice_list_candidate(candidate_type::host, "192.0.2.1", 5000, 9));
  const candidate_ref based = ice_list_candidate(candidate_type::server_reflexive, "192.0.2.2", 5000, 8);
  based->base = candidates[0];
  candidates.push_back(based);
  eliminate_redundant_candidates(candidates);
  ASSERT_EQ(candidates.size(), 3);
  // The 9 takes the place of the 5 it replaces. The result 9, 7, 8 shows that the list is not
  // sorted by priority.
  EXPECT_EQ(candidates[0]->priority, 9u);
  EXPECT_EQ(candidates[1]->priority, 7u);
  EXPECT_EQ(candidates[2].get(), based.get());  // another base: not redundant
}

}  // namespace
}  // namespace orv::network::ice

namespace orv::network::ice {
namespace {

TEST(IceCheckList, PairQueriesAndPriorityOrder) {
  array<pair_ref> pairs;
  EXPECT_FALSE(find_pair_in_state(pairs.ref(), pair_state::waiting));
  EXPECT_FALSE(has_pair_for_component(pairs.ref(), 1));
  pairs.push_back(ice_list_pair(10, 1, "a", 1));
  pairs.push_back(ice_list_pair(30, 1, "b", 2));
  pairs.push_back(ice_list_pair(20, 1, "c", 2));
  pairs[1]->state = pair_state::waiting;
  pairs[2]->state = pair_state::waiting;
  EXPECT_EQ(find_pair_in_state(pairs.ref(), pair_state::waiting).get(), pairs[1].get()) << "first in list order";
  EXPECT_FALSE(find_pair_in_state(pairs.ref(), pair_state::succeeded));
  EXPECT_TRUE(has_pair_for_component(pairs.ref(), 2));
  EXPECT_FALSE(has_pair_for_component(pairs.ref(), 3));

  // Gives 1 when the first pair has the lower priority, the reverse of a usual ascending
  // comparison.
  EXPECT_EQ(compare_pair_priority(*pairs[0], *pairs[1]), 1);
  EXPECT_EQ(compare_pair_priority(*pairs[1], *pairs[0]), -1);
  EXPECT_EQ(compare_pair_priority(*pairs[0], *pairs[0]), 0);
  // Sorting by the comparison puts the highest priority first.
  set_role(pairs, role::controlling);
  // The role is the one the pairs were built with, so their priorities don't change; the order
  // does, from 10, 30, 20 to 30, 20, 10.
  EXPECT_EQ(std_text(pairs[0]->foundation) + std_text(pairs[1]->foundation) + std_text(pairs[2]->foundation), "bca");
}

}  // namespace
}  // namespace orv::network::ice
