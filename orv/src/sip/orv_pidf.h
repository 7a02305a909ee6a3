// orv_pidf.h: presence documents in memory: the Presence Information Data
// Format (RFC 3863) with the data model of RFC 4479 (persons and devices),
// the rich presence extensions of RFC 4480 (activities, mood, status icon),
// the contact information of RFC 4482 (display name), the service
// capabilities of RFC 5196 and the OMA presence extension (overriding
// willingness). The presence store parses received "application/pidf+xml"
// bodies into it and builds the document it publishes; the SIP presence
// packages write it for the server or for each watcher; the XMPP roster maps
// XMPP presence onto it.
//
// Reading and writing: `presence::parse` (orv_pidf_parser.cpp) builds a
// document from an XML tree, matching elements by namespace whatever
// prefixes the sender chose; `presence::to_xml` (orv_pidf_writer.cpp) writes
// one, filtered by what a watcher may see (`permissions`). For every element
// it knows, the model keeps the attributes and child elements it does not
// interpret (`extensions`), so a received document survives a parse and a
// write with its foreign extensions in place.
//
// Names inside stored XML (the extensions and the value elements) carry the
// canonical prefixes of the six presence namespaces: "pidf", "dm", "rpid",
// "cipid", "caps", "op". A note or timestamp element is named by the
// prefix of its family: pidf:note and pidf:timestamp under the root and
// tuples, dm:note and dm:timestamp under persons and devices, rpid:note
// under activities and moods.
//
// All texts are UTF-8; an empty text means the item is absent. Lists hold
// owned objects in document order.
// Owns: a document owns everything below it; elements are moved into place,
//   never shared. Writing copies stored XML and never alters the document.
// Thread: thread-compatible; a document belongs to one owner.
// Errors: parsing reports a missing required item by its result; allocation
//   failures throw.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::pidf {

// The six presence namespaces under their canonical prefixes (RFC 3863,
// 4479, 4480, 4482, 5196 and the OMA presence extension): the parser
// renames their elements to these prefixes, the writer declares them.
struct namespace_prefix {
  const char* prefix;
  const char* uri;
};
inline constexpr namespace_prefix namespaces[6] = {
    {"pidf", "urn:ietf:params:xml:ns:pidf"},      {"dm", "urn:ietf:params:xml:ns:pidf:data-model"},
    {"rpid", "urn:ietf:params:xml:ns:pidf:rpid"}, {"cipid", "urn:ietf:params:xml:ns:pidf:cipid"},
    {"caps", "urn:ietf:params:xml:ns:pidf:caps"}, {"op", "urn:oma:xml:prs:pidf:oma-pres"},
};

// What of one element was not consumed.
struct extensions {
  small_string_map attributes;  // in document order
  auto_ptr_array<xml::tree> children;
};

// One note or display name.
struct note {
  string lang;  // the "xml:lang" attribute
  string text;
};

// The value elements of RFC 4480, numbered in alphabetical order of their
// names; X(value, element name).
#define ORV_PIDF_ACTIVITIES(X)                                                                              \
  X(appointment, "rpid:appointment") X(away, "rpid:away") X(breakfast, "rpid:breakfast") X(busy, "rpid:busy") \
  X(dinner, "rpid:dinner") X(holiday, "rpid:holiday") X(in_transit, "rpid:in-transit")                       \
  X(looking_for_work, "rpid:looking-for-work") X(lunch, "rpid:lunch") X(meal, "rpid:meal")                    \
  X(meeting, "rpid:meeting") X(on_the_phone, "rpid:on-the-phone") X(performance, "rpid:performance")          \
  X(permanent_absence, "rpid:permanent-absence") X(playing, "rpid:playing")                                   \
  X(presentation, "rpid:presentation") X(shopping, "rpid:shopping") X(sleeping, "rpid:sleeping")              \
  X(spectator, "rpid:spectator") X(steering, "rpid:steering") X(travel, "rpid:travel") X(tv, "rpid:tv")       \
  X(unknown, "rpid:unknown") X(vacation, "rpid:vacation") X(working, "rpid:working") X(worship, "rpid:worship")

// Moods 0-58 in table order; 59 is "rpid:unknown", which has no table entry
// of its own; 60 is "rpid:worried".
#define ORV_PIDF_MOODS(X)                                                                                    \
  X(afraid) X(amazed) X(angry) X(annoyed) X(anxious) X(ashamed) X(bored) X(brave) X(calm) X(cold) X(confused) \
  X(contented) X(cranky) X(curious) X(depressed) X(disappointed) X(disgusted) X(distracted) X(embarrassed)    \
  X(excited) X(flirtatious) X(frustrated) X(grumpy) X(guilty) X(happy) X(hot) X(humbled) X(humiliated)       \
  X(hungry) X(hurt) X(impressed) X(in_awe) X(in_love) X(indignant) X(interested) X(invincible) X(jealous)    \
  X(lonely) X(mean) X(moody) X(nervous) X(neutral) X(offended) X(other) X(playful) X(proud) X(relieved)      \
  X(remorseful) X(restless) X(sad) X(sarcastic) X(serious) X(shocked) X(shy) X(sick) X(sleepy) X(stressed)   \
  X(surprised) X(thirsty)

#define ORV_PIDF_ENUM_VALUE(value, ...) value,
enum activity_value : u32 { ORV_PIDF_ACTIVITIES(ORV_PIDF_ENUM_VALUE) };
enum mood_value : u32 { ORV_PIDF_MOODS(ORV_PIDF_ENUM_VALUE) unknown_mood, worried };
#undef ORV_PIDF_ENUM_VALUE

inline constexpr u32 activity_count = 26;
inline constexpr u32 mood_count = 61;

// The element name of a value ("rpid:away"); "rpid:unknown" for a value
// without a table entry (mood 59, anything out of range).
[[nodiscard]] string_const_ref activity_name(u32 value) noexcept;
[[nodiscard]] string_const_ref mood_name(u32 value) noexcept;

// "rpid:activities" and "rpid:mood": a time window and the value elements,
// kept as XML in `extensions.children` with their text ("rpid:away",
// "rpid:other" with a free text, ...); nothing is converted when read.
struct rpid_element {
  string id;
  string from;   // the attributes of those names, as text
  string until;
  auto_ptr_array<note> notes;  // rpid:note
  pidf::extensions extensions;
};

struct activities : rpid_element {
  // The index of the last value element named for `value` (searching from
  // the end), or the child count when there is none.
  [[nodiscard]] i32 find(u32 value) const noexcept;
  // Appends an empty value element for `value` unless find() finds one.
  void add(u32 value);
  // Whether the window holds the Unix time `t`: `from` (an RFC 3339 time
  // with a zone; one without a zone, or malformed, means no start) must not
  // be later, and `until` (likewise, no end when it does not read) not
  // earlier. Both bounds are inclusive.
  [[nodiscard]] bool is_active_at(i32 t) const;
};

struct mood : rpid_element {};

struct status_icon {
  string id;
  string from;
  string until;
  string uri;  // the element's text
  pidf::extensions extensions;  // other attributes; children are not kept
};

struct status {
  string basic;  // the text of "pidf:basic" as received ("open", "closed", or anything)
  pidf::extensions extensions;
};

struct tuple {
  string id;
  pidf::status status;
  array<string> device_ids;    // one per "dm:deviceID"
  pidf::extensions servcaps;   // "caps:servcaps", unparsed
  auto_ptr_array<status_icon> status_icons;
  string contact_priority;  // the "priority" attribute of "pidf:contact"
  string contact;
  auto_ptr_array<note> notes;  // pidf:note
  string timestamp;            // pidf:timestamp
  pidf::extensions extensions;
};

struct person {
  string id;
  auto_ptr_array<note> display_names;  // "cipid:display-name"
  auto_ptr_array<pidf::activities> activities;
  auto_ptr_array<mood> moods;
  auto_ptr_array<status_icon> status_icons;
  auto_ptr_array<note> notes;  // dm:note
  string timestamp;            // dm:timestamp
  pidf::extensions extensions;
};

struct device {
  string id;
  string device_id;  // "dm:deviceID"
  auto_ptr_array<note> notes;
  string timestamp;
  pidf::extensions extensions;
};

// The devices that share one device ID; a document keeps its devices only
// in such groups.
struct device_group {
  auto_ptr_array<device> devices;
};

// RFC 5025 sub-handling values.
enum sub_handling : u32 { block = 0, confirm = 10, polite_block = 20, allow = 30 };

// What one watcher may see.
struct permissions {
  pidf::sub_handling sub_handling = block;
  u8 provide_activities = 0;  // non-zero: that part may be written
  u8 provide_device_id = 0;
  u8 provide_mood = 0;
  u8 provide_status_icon = 0;
  u8 provide_note = 0;
};

struct presence {
  string entity;  // the presentity URI
  auto_ptr_array<tuple> tuples;
  auto_ptr_array<person> persons;
  auto_ptr_array<device_group> device_groups;
  auto_ptr_array<note> notes;  // pidf:note of the root
  pidf::extensions extensions;

  // Builds `out` from a received document, consuming the tree in every
  // case. False, with `out` unchanged, when the tree is null, its root is
  // not the PIDF "presence" element (by namespace), or a required item is
  // missing: the root's "entity", a tuple's "id" or "status", a person's
  // "id", a device's "id" or "deviceID". Everything else that the model
  // has no field for goes to the extensions of the element it was found
  // in; malformed values are stored as received. Elements of other
  // namespaces keep a prefix of their own (the sender's when free, else
  // "ns1", "ns2", ...) declared where the sender declared it, so that they
  // can be written back. A person's "op:overriding-willingness" is not
  // kept (the writer writes its own). Devices are grouped by device ID, the
  // groups in descending order of ID.
  [[nodiscard]] static bool parse(presence& out, auto_ptr<xml::tree> tree);

  // Replaces `out` with the document's XML for a watcher with `allowed`
  // permissions and returns it. The root declares the six namespaces and
  // carries `entity` (not the document's own). `allow` writes what the
  // flags admit, with the stored extensions; `polite_block` writes only
  // what an offline presentity shows: each tuple with its id and the basic
  // status "closed"; `block` and `confirm` write the root alone.
  xml::tree& to_xml(xml::tree& out, string_const_ref entity, const permissions& allowed) const;
};

// The first element of a list whose `id` equals `id` byte for byte, or
// null.
template <class T>
[[nodiscard]] T* find_by_id(const auto_ptr_array<T>& list, string_const_ref id) noexcept {
  for (T* element : list) {
    if (element->id.ref() == id) return element;
  }
  return nullptr;
}

// The tuple with that id, or a new empty one appended with it.
tuple& find_or_add_tuple(auto_ptr_array<tuple>& tuples, string_const_ref id);
// A new empty person with that id, appended without looking for one.
person& add_person(auto_ptr_array<person>& persons, string_const_ref id);
// The activities element with that id, or a new empty one appended with it.
activities& find_or_add_activities(auto_ptr_array<activities>& list, string_const_ref id);

// Adds what the elements active at `t` state: activity values to `values`
// and the texts of "rpid:other" to `others`, each kept sorted (bytes,
// shorter first) and without duplicates. Names that are no activity (a
// mood's, say) are ignored.
void collect_activities(const auto_ptr_array<activities>& list, i32 t, array<u32>& values, array<string>& others);

// The text of the first note whose language equals `lang` exactly; empty
// when none.
[[nodiscard]] string_const_ref note_text(const auto_ptr_array<note>& notes, string_const_ref lang) noexcept;
// Replaces the text of the first note in `lang`, or appends a new note.
void set_note(auto_ptr_array<note>& notes, string_const_ref text, string_const_ref lang);

// A timestamp element's text for a Unix time: YYYY-MM-DDThh:mm:ss.000Z.
[[nodiscard]] string format_timestamp(i32 unix_time);

}  // namespace orv::pidf
