/*
 * Checks the presence model's helpers without any XML text: value names, activity lookup and
 * collection, time windows, notes, lists and timestamps. Lists are built with the find-or-add
 * functions or by appending children directly, which lets a test create duplicates that add()
 * would not. The expected values fix rules that callers depend on, such as which duplicate wins,
 * what a failed lookup returns and whether the ends of a time window count.
 */
#include "orv_pidf.h"

#include <gtest/gtest.h>

#include <string>

#include "orv_test_support.h"

namespace orv::pidf {
namespace {

using testing_support::std_text;

TEST(Pidf, ValueNames) {
  struct Case {
    u32 value;
    const char* activity;
    const char* mood;
  };
  // The two name tables have different lengths: 26 is already unknown as an activity but still
  // names a mood. Numbers past the end, up to 0xFFFFFFFF, give the unknown name.
  const Case cases[] = {
      {0, "rpid:appointment", "rpid:afraid"},   {1, "rpid:away", "rpid:amazed"},
      {6, "rpid:in-transit", "rpid:bored"},     {11, "rpid:on-the-phone", "rpid:contented"},
      {22, "rpid:unknown", "rpid:grumpy"},      {25, "rpid:worship", "rpid:hot"},
      {26, "rpid:unknown", "rpid:humbled"},     {31, "rpid:unknown", "rpid:in_awe"},
      {43, "rpid:unknown", "rpid:other"},       {58, "rpid:unknown", "rpid:thirsty"},
      {59, "rpid:unknown", "rpid:unknown"},     {60, "rpid:unknown", "rpid:worried"},
      {61, "rpid:unknown", "rpid:unknown"},     {0xFFFFFFFF, "rpid:unknown", "rpid:unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(std_text(activity_name(c.value)), c.activity);
    EXPECT_EQ(std_text(mood_name(c.value)), c.mood);
  }
  EXPECT_EQ(activity_name(on_the_phone), string_const_ref("rpid:on-the-phone"));
  EXPECT_EQ(mood_name(worried), string_const_ref("rpid:worried"));
  // unknown_mood is not the last mood value: worried follows it at 60, so a test for "less than
  // unknown_mood" would miss a valid mood.
  EXPECT_EQ(static_cast<u32>(unknown_mood), 59u);
}

TEST(Pidf, FindAndAddActivities) {
  activities a;
  // A failed find() returns the number of children, which is 0 for an empty list. The result has
  // to be compared with the size, since 0 is also the position of a first match.
  EXPECT_EQ(a.find(away), 0);
  a.add(away);
  a.add(away);
  a.add(busy);
  a.add(26);  // no table entry: "rpid:unknown"
  a.add(unknown);
  // Five calls leave three children. The second away is already there, and unknown has the same
  // name as the entry that 26 produced, because add() compares by name.
  ASSERT_EQ(a.extensions.children.size(), 3);
  EXPECT_EQ(std_text(a.extensions.children[2]->name), "rpid:unknown");
  EXPECT_EQ(a.find(away), 0);
  EXPECT_EQ(a.find(busy), 1);
  EXPECT_EQ(a.find(lunch), 3);
  // The last match counts.
  a.extensions.children.emplace_back(stable_string("rpid:away"));
  // Position 3 was the answer for a missing value just above. Now the list has four children, so 3
  // is the position of the away appended last.
  EXPECT_EQ(a.find(away), 3);
}

TEST(Pidf, TimeWindow) {
  // 2021-01-01T00:00:00Z is Unix time 1609459200.
  const i32 t = 1609459200;
  struct Case {
    const char* from;
    const char* until;
    i32 time;
    bool active;
  };
  // Both ends belong to the window, and zones are converted before comparing. For example,
  // 23:59:59-00:01 is 00:00:59Z on the next day, 59 seconds after t, so that window has not
  // opened. Likewise 18:59:59-05:00 is 23:59:59Z, one second before t, so that window has closed.
  const Case cases[] = {
      {"", "", t, true},
      {"", "", 0, true},
      {"2021-01-01T00:00:00Z", "2021-01-01T00:00:00Z", t, true},
      {"2021-01-01T00:00:00Z", "2021-01-01T00:00:00Z", t + 1, false},
      {"2021-01-01T00:00:00Z", "2021-01-01T00:00:00Z", t - 1, false},
      {"2021-01-01T01:00:00+01:00", "", t, true},
      {"2021-01-01T01:00:01+01:00", "", t, false},
      {"2020-12-31T23:59:59-00:01", "", t, false},
      {"", "2020-12-31T19:00:00-05:00", t, true},
      {"", "2020-12-31T18:59:59-05:00", t, false},
      // A bound without a zone, or malformed, is no bound.
      {"2030-01-01T00:00:00", "", t, true},
      {"tomorrow", "", t, true},
      {"", "2000-01-01T00:00:00", t, true},
      {"", "yesterday", t, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " / " << c.until << " @ " << c.time);
    activities a;
    a.from = c.from;
    a.until = c.until;
    EXPECT_EQ(a.is_active_at(c.time), c.active);
  }
}

TEST(Pidf, CollectsActivities) {
  auto_ptr_array<activities> list;
  activities& now = find_or_add_activities(list, "a1");
  now.extensions.children.emplace_back(stable_string("rpid:other"), stable_string("gardening"));
  now.extensions.children.emplace_back(stable_string("rpid:meeting"));
  now.extensions.children.emplace_back(stable_string("rpid:away"));
  now.extensions.children.emplace_back(stable_string("rpid:away"));
  now.extensions.children.emplace_back(stable_string("rpid:happy"));  // a mood: ignored
  now.extensions.children.emplace_back(stable_string("rpid:other"), stable_string("baking"));
  now.extensions.children.emplace_back(stable_string("rpid:other"), stable_string("gardening"));
  now.extensions.children.emplace_back(stable_string("rpid:other"), stable_string("bak"));
  activities& later = find_or_add_activities(list, "a2");
  later.from = "2099-01-01T00:00:00Z";
  // The window of this entry opens in 2099, long after the time passed to collect_activities, so
  // sleeping must not appear among the values.
  later.add(sleeping);
  activities& also_now = find_or_add_activities(list, "a3");
  also_now.add(busy);
  // The reference to the first entry is still good after two more were added, because the list
  // holds pointers to its entries.
  EXPECT_EQ(&find_or_add_activities(list, "a1"), &now);

  array<u32> values;
  // The array is not empty before the call. Collecting merges into it: meeting is also in the list
  // but appears once in the result, and it ends up behind away and busy.
  values.push_back(meeting);
  array<string> others;
  collect_activities(list, 1609459200, values, others);
  ASSERT_EQ(values.size(), 3);
  EXPECT_EQ(values[0], static_cast<u32>(away));
  EXPECT_EQ(values[1], static_cast<u32>(busy));
  EXPECT_EQ(values[2], static_cast<u32>(meeting));
  // The free texts of "other" are merged in the same way. The second gardening is dropped, and bak
  // sorts before baking because it is a prefix of it.
  ASSERT_EQ(others.size(), 3);
  EXPECT_EQ(std_text(others[0]), "bak");
  EXPECT_EQ(std_text(others[1]), "baking");
  EXPECT_EQ(std_text(others[2]), "gardening");
}

TEST(Pidf, Notes) {
  auto_ptr_array<note> notes;
  EXPECT_EQ(note_text(notes, ""), string_const_ref(""));
  set_note(notes, "hello", "");
  set_note(notes, "Hallo", "de");
  set_note(notes, "Servus", "DE");  // another language: a second note
  set_note(notes, "hi", "");
  // Four calls leave three notes, since "hi" replaces "hello" under the same empty language.
  // Languages are compared with case, and asking for one that is missing gives an empty text, not
  // the note without a language.
  ASSERT_EQ(notes.size(), 3);
  EXPECT_EQ(std_text(note_text(notes, "")), "hi");
  EXPECT_EQ(std_text(note_text(notes, "de")), "Hallo");
  EXPECT_EQ(std_text(note_text(notes, "DE")), "Servus");
  EXPECT_EQ(std_text(note_text(notes, "en")), "");
}

TEST(Pidf, ListOperations) {
  auto_ptr_array<tuple> tuples;
  tuple& first = find_or_add_tuple(tuples, "t1");
  EXPECT_EQ(&find_or_add_tuple(tuples, "t1"), &first);
  // The empty string is an ordinary id here: it gets its own tuple and can be found again.
  tuple& empty_id = find_or_add_tuple(tuples, "");
  EXPECT_EQ(tuples.size(), 2);
  EXPECT_EQ(find_by_id(tuples, ""), &empty_id);
  EXPECT_EQ(find_by_id(tuples, "T1"), nullptr);

  auto_ptr_array<person> persons;
  person& p1 = add_person(persons, "p");
  person& p2 = add_person(persons, "p");
  // Unlike find_or_add_tuple, add_person does not look for an existing id. Two persons may share
  // one, and find_by_id returns the first.
  EXPECT_NE(&p1, &p2);
  EXPECT_EQ(find_by_id(persons, "p"), &p1);
}

TEST(Pidf, Timestamps) {
  EXPECT_EQ(std_text(format_timestamp(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(std_text(format_timestamp(1609459199)), "2020-12-31T23:59:59.000Z");
  // Times before 1970 must be rounded down to the day. Truncating division would put -1 in day 0
  // with -1 seconds left over, whereas rounding down gives the day before and second 86399, which
  // is 23:59:59.
  EXPECT_EQ(std_text(format_timestamp(-1)), "1969-12-31T23:59:59.000Z");
}

}  // namespace
}  // namespace orv::pidf
