// presence::parse (orv_pidf.h): a received PIDF document into the model.
#include <algorithm>
#include <utility>

#include "orv_format.h"
#include "orv_pidf.h"

namespace orv::pidf {
namespace {

bool is_used(const array<string>& prefixes, string_const_ref prefix) noexcept {
  for (const string& used : prefixes) {
    if (used.ref() == prefix) return true;
  }
  return false;
}

// Gives every namespace the document declares beyond the six a prefix of
// its own in `table`: the sender's when it is free, else "ns1", "ns2", ...
// Renaming then keeps foreign elements namespace-well-formed (a prefix and
// its declaration, re-made where the sender declared it) instead of naming
// them by their URI, which no peer could read back.
void add_foreign_namespaces(const xml::tree& node, xml::namespace_table& table, array<string>& used) {
  for (i32 i = 0; i < node.attributes.size(); ++i) {
    const small_string_map::entry& attribute = node.attributes.pair(i);
    const string_const_ref key = attribute.key;
    string_const_ref wanted;
    if (key == string_const_ref("xmlns")) {
      wanted = string_const_ref();
    } else if (key.size() > 6 && key.sub(0, 6) == string_const_ref("xmlns:")) {
      wanted = key.sub(6);
    } else {
      continue;
    }
    if (attribute.value.empty() || table.find(attribute.value.ref()) != nullptr) continue;
    string prefix(wanted);
    for (u32 n = 1; prefix.empty() || is_used(used, prefix); ++n) {
      prefix = "ns";
      prefix.append_format("%{}", n);
    }
    used.push_back(prefix);
    table.set(string(attribute.value.ref()), std::move(prefix));
  }
  for (const xml::tree* child : node.children) add_foreign_namespaces(*child, table, used);
}

// Takes the first child named `name` out of `element`; null when none.
auto_ptr<xml::tree> take_first(xml::tree& element, string_const_ref name) {
  const i32 at = element.children.find_next(name);
  if (at < 0) return auto_ptr<xml::tree>();
  return element.children.release_at(at);
}

// Takes every child named `name` out of `element`, in document order,
// handing each to `consume`; false as soon as `consume` refuses one.
template <class Consume>
bool take_all(xml::tree& element, string_const_ref name, Consume consume) {
  for (i32 at = element.children.find_next(name); at >= 0; at = element.children.find_next(name, at - 1)) {
    auto_ptr<xml::tree> child = element.children.release_at(at);
    if (!consume(*child)) return false;
  }
  return true;
}

// The attributes that `taken` does not name, in order, and every child
// still there become the extensions.
void keep_rest(xml::tree& element, std::initializer_list<const char*> taken, extensions& out) {
  for (i32 i = 0; i < element.attributes.size(); ++i) {
    const small_string_map::entry& attribute = element.attributes.pair(i);
    bool is_taken = false;
    for (const char* key : taken) is_taken = is_taken || attribute.key == string_const_ref(key);
    if (!is_taken) out.attributes[attribute.key].value = attribute.value;
  }
  out.children = std::move(element.children);
}

// Whether the attribute is there; its value into `out`.
bool attribute(const xml::tree& element, string_const_ref key, string& out) {
  const i32 at = element.attributes.find_index(key);
  if (at == element.attributes.size()) return false;
  out = element.attributes.pair(at).value.ref();
  return true;
}

template <class T>
T& append(auto_ptr_array<T>& list) {
  auto_ptr<T> fresh = make_auto<T>();
  T& added = *fresh;
  list.push_back(std::move(fresh));
  return added;
}

bool read_note(xml::tree& element, auto_ptr_array<note>& notes) {
  note& n = append(notes);
  (void)attribute(element, "xml:lang", n.lang);
  n.text = element.data.ref();
  return true;
}

void read_text(xml::tree& element, string_const_ref name, string& out) {
  if (auto_ptr<xml::tree> child = take_first(element, name)) out = child->data.ref();
}

bool read_status_icon(xml::tree& element, auto_ptr_array<status_icon>& icons) {
  status_icon& icon = append(icons);
  (void)attribute(element, "id", icon.id);
  (void)attribute(element, "from", icon.from);
  (void)attribute(element, "until", icon.until);
  icon.uri = element.data.ref();
  element.children.clear();  // an icon keeps no child elements
  keep_rest(element, {"id", "from", "until"}, icon.extensions);
  return true;
}

template <class T>
bool read_rpid_element(xml::tree& element, auto_ptr_array<T>& list) {
  T& out = append(list);
  (void)attribute(element, "id", out.id);
  (void)attribute(element, "from", out.from);
  (void)attribute(element, "until", out.until);
  (void)take_all(element, "rpid:note", [&](xml::tree& n) { return read_note(n, out.notes); });
  keep_rest(element, {"id", "from", "until"}, out.extensions);
  return true;
}

bool read_tuple(xml::tree& element, auto_ptr_array<tuple>& tuples) {
  tuple& out = append(tuples);
  if (!attribute(element, "id", out.id)) return false;
  auto_ptr<xml::tree> status = take_first(element, "pidf:status");
  if (!status) return false;
  read_text(*status, "pidf:basic", out.status.basic);
  keep_rest(*status, {}, out.status.extensions);
  (void)take_all(element, "dm:deviceID", [&](xml::tree& id) {
    out.device_ids.push_back(string(id.data.ref()));
    return true;
  });
  if (auto_ptr<xml::tree> servcaps = take_first(element, "caps:servcaps")) keep_rest(*servcaps, {}, out.servcaps);
  (void)take_all(element, "rpid:status-icon", [&](xml::tree& icon) { return read_status_icon(icon, out.status_icons); });
  if (auto_ptr<xml::tree> contact = take_first(element, "pidf:contact")) {
    (void)attribute(*contact, "priority", out.contact_priority);
    out.contact = contact->data.ref();
  }
  (void)take_all(element, "pidf:note", [&](xml::tree& n) { return read_note(n, out.notes); });
  read_text(element, "pidf:timestamp", out.timestamp);
  keep_rest(element, {"id"}, out.extensions);
  return true;
}

bool read_person(xml::tree& element, auto_ptr_array<person>& persons) {
  person& out = append(persons);
  if (!attribute(element, "id", out.id)) return false;
  (void)take_all(element, "cipid:display-name", [&](xml::tree& n) { return read_note(n, out.display_names); });
  (void)take_all(element, "rpid:activities", [&](xml::tree& a) { return read_rpid_element(a, out.activities); });
  (void)take_all(element, "rpid:mood", [&](xml::tree& m) { return read_rpid_element(m, out.moods); });
  (void)take_all(element, "rpid:status-icon", [&](xml::tree& icon) { return read_status_icon(icon, out.status_icons); });
  read_text(element, "dm:timestamp", out.timestamp);
  (void)take_all(element, "dm:note", [&](xml::tree& n) { return read_note(n, out.notes); });
  // The writer gives every person its own overriding willingness; a kept
  // one would be written beside it, one more each time a document is read
  // and written again.
  (void)take_all(element, "op:overriding-willingness", [](xml::tree&) { return true; });
  keep_rest(element, {"id"}, out.extensions);
  return true;
}

bool read_device(xml::tree& element, array<auto_ptr<device>>& devices) {
  auto_ptr<device> out = make_auto<device>();
  if (!attribute(element, "id", out->id)) return false;
  auto_ptr<xml::tree> id = take_first(element, "dm:deviceID");
  if (!id) return false;
  out->device_id = id->data.ref();
  (void)take_all(element, "dm:note", [&](xml::tree& n) { return read_note(n, out->notes); });
  read_text(element, "dm:timestamp", out->timestamp);
  keep_rest(element, {"id"}, out->extensions);
  devices.push_back(std::move(out));
  return true;
}

// Groups the devices by device ID, the groups in descending order of ID;
// inside a group the devices keep their document order, so that a document
// written and read again groups the same way.
void group_devices(array<auto_ptr<device>>& devices, auto_ptr_array<device_group>& groups) {
  std::stable_sort(devices.begin(), devices.end(), [](const auto_ptr<device>& a, const auto_ptr<device>& b) {
    return string::compare(a->device_id, b->device_id) < 0;
  });
  for (i32 end = devices.size(); end > 0;) {
    i32 begin = end - 1;
    while (begin > 0 && devices[begin - 1]->device_id.ref() == devices[end - 1]->device_id.ref()) --begin;
    device_group& group = append(groups);
    for (i32 i = begin; i < end; ++i) group.devices.push_back(std::move(devices[i]));
    end = begin;
  }
}

}  // namespace

bool presence::parse(presence& out, auto_ptr<xml::tree> tree) {
  if (!tree) return false;
  xml::namespace_table prefixes;
  array<string> used;
  for (const namespace_prefix& known : namespaces) {
    prefixes.set(string(known.uri), string(known.prefix));
    used.push_back(string(known.prefix));
  }
  add_foreign_namespaces(*tree, prefixes, used);
  xml::tree::resolve_namespaces(*tree, prefixes);
  xml::tree& root = *tree;
  if (root.name != string_const_ref("pidf:presence")) return false;

  presence parsed;
  if (!attribute(root, "entity", parsed.entity)) return false;
  if (!take_all(root, "pidf:tuple", [&](xml::tree& t) { return read_tuple(t, parsed.tuples); })) return false;
  (void)take_all(root, "pidf:note", [&](xml::tree& n) { return read_note(n, parsed.notes); });
  if (!take_all(root, "dm:person", [&](xml::tree& p) { return read_person(p, parsed.persons); })) return false;
  array<auto_ptr<device>> devices;
  if (!take_all(root, "dm:device", [&](xml::tree& d) { return read_device(d, devices); })) return false;
  group_devices(devices, parsed.device_groups);
  keep_rest(root, {"entity"}, parsed.extensions);
  out = std::move(parsed);
  return true;
}

}  // namespace orv::pidf
