/*
 * Turns activity and mood numbers into element names and edits or queries the presence model's
 * lists of tuples, persons, activities and notes. Activities stay stored as XML children, so
 * adding one compares names, and collecting them maps names back to numbers through the same
 * table. A time window given as text is read only when an element is tested against a moment. The
 * functions keep no state of their own; they work on the lists the caller passes in.
 */
#include "orv_pidf.h"

#include <utility>

#include "orv_time.h"
#include "orv_time_text.h"

namespace orv::pidf {
namespace {

#define ORV_PIDF_ACTIVITY_NAME(value, name) name,
constexpr const char* kActivityNames[] = {ORV_PIDF_ACTIVITIES(ORV_PIDF_ACTIVITY_NAME)};
#undef ORV_PIDF_ACTIVITY_NAME
static_assert(sizeof(kActivityNames) / sizeof(kActivityNames[0]) == activity_count);

// Moods have no separate element name, so the enumerator itself is turned into text: in_awe gives
// "rpid:in_awe". Renaming an enumerator therefore changes the XML.
#define ORV_PIDF_MOOD_NAME(value) "rpid:" #value,
constexpr const char* kMoodNames[] = {ORV_PIDF_MOODS(ORV_PIDF_MOOD_NAME)};
#undef ORV_PIDF_MOOD_NAME
// Only values 0 to 58 index this table; 59 and 60 lie past its end and are handled in mood_name.
static_assert(sizeof(kMoodNames) / sizeof(kMoodNames[0]) == unknown_mood);

constexpr const char* kUnknown = "rpid:unknown";
constexpr const char* kOther = "rpid:other";

// The Unix time of an RFC 3339 text with a zone, or false.
bool read_time(string_const_ref text, i64& unix_time) {
  time::parts parts;
  i32 zone_minutes = 0;
  if (!time::parse_iso8601(parts, zone_minutes, text)) return false;
  parts.millisecond = 0;
  // The zone offset is taken off to reach UTC: an offset of 120 minutes subtracts 7200 seconds.
  unix_time = time::unix_timestamp64(parts).value - static_cast<i64>(zone_minutes) * 60;
  return true;
}

// Appends a new element with that id.
template <class T>
T& append_with_id(auto_ptr_array<T>& list, string_const_ref id) {
  auto_ptr<T> fresh = make_auto<T>();
  fresh->id = id;
  // The reference is taken before the move, which leaves `fresh` empty; the list then owns the
  // element.
  T& added = *fresh;
  list.push_back(std::move(fresh));
  return added;
}

// Inserts at the sorted place unless present.
template <class T, class Compare>
void insert_sorted(array<T>& list, const T& item, Compare compare) {
  // Linear search: putting 5 into {3, 7} passes 3, stops at 7 and inserts at index 1.
  i32 at = 0;
  while (at < list.size()) {
    const i32 order = compare(list[at], item);
    if (order == 0) return;
    if (order > 0) break;
    ++at;
  }
  list.insert(at, item);
}

}  // namespace

string_const_ref activity_name(u32 value) noexcept {
  return value < activity_count ? string_const_ref(kActivityNames[value]) : string_const_ref(kUnknown);
}

string_const_ref mood_name(u32 value) noexcept {
  if (value < unknown_mood) return kMoodNames[value];
  return value == worried ? string_const_ref("rpid:worried") : string_const_ref(kUnknown);
}

i32 activities::find(u32 value) const noexcept {
  // Every out-of-range value becomes "rpid:unknown" here, so add(99) appends nothing if an unknown
  // element is already there.
  const string_const_ref name = activity_name(value);
  for (i32 i = extensions.children.size(); i-- > 0;) {
    if (extensions.children[i]->name == name) return i;
  }
  return extensions.children.size();
}

void activities::add(u32 value) {
  if (find(value) == extensions.children.size()) extensions.children.emplace_back(stable_string(activity_name(value)));
}

bool activities::is_active_at(i32 t) const {
  i64 bound = 0;
  // `bound` is compared only after a successful read, so an unreadable start excludes nothing.
  if (read_time(from, bound) && bound > t) return false;
  if (!read_time(until, bound)) return true;
  return t <= bound;
}

tuple& find_or_add_tuple(auto_ptr_array<tuple>& tuples, string_const_ref id) {
  if (tuple* found = find_by_id(tuples, id)) return *found;
  return append_with_id(tuples, id);
}

person& add_person(auto_ptr_array<person>& persons, string_const_ref id) {
  return append_with_id(persons, id);
}

activities& find_or_add_activities(auto_ptr_array<activities>& list, string_const_ref id) {
  if (activities* found = find_by_id(list, id)) return *found;
  return append_with_id(list, id);
}

void collect_activities(const auto_ptr_array<activities>& list, i32 t, array<u32>& values, array<string>& others) {
  for (const activities* element : list) {
    if (!element->is_active_at(t)) continue;
    const auto_ptr_array<xml::tree>& children = element->extensions.children;
    for (i32 i = children.size(); i-- > 0;) {
      const xml::tree& child = *children[i];
      // "rpid:other" is not in the activity table, so it is caught first and its text kept.
      if (child.name == string_const_ref(kOther)) {
        insert_sorted(others, string(child.data.ref()),
                      [](const string& a, const string& b) { return static_cast<i32>(string::compare(a, b)); });
        continue;
      }
      for (u32 value = activity_count; value-- > 0;) {
        if (child.name == string_const_ref(kActivityNames[value])) {
          // Compared rather than subtracted, because an unsigned difference such as 2 - 5 would
          // wrap.
          insert_sorted(values, value, [](u32 a, u32 b) { return a < b ? -1 : (a > b ? 1 : 0); });
          break;
        }
      }
    }
  }
}

string_const_ref note_text(const auto_ptr_array<note>& notes, string_const_ref lang) noexcept {
  for (const note* n : notes) {
    if (n->lang.ref() == lang) return n->text;
  }
  // A caller cannot tell a missing note from one whose text is empty.
  return string_const_ref();
}

void set_note(auto_ptr_array<note>& notes, string_const_ref text, string_const_ref lang) {
  for (note* n : notes) {
    if (n->lang.ref() == lang) {
      n->text = text;
      return;
    }
  }
  auto_ptr<note> fresh = make_auto<note>();
  fresh->lang = lang;
  fresh->text = text;
  notes.push_back(std::move(fresh));
}

string format_timestamp(i32 unix_time) {
  return time::format_iso8601_ms(time::parts(time::unix_timestamp(static_cast<long long>(unix_time))));
}

}  // namespace orv::pidf
