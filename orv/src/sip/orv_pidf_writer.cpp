// presence::to_xml (orv_pidf.h): a presence document as PIDF XML for one
// watcher.
//
// Attributes keep the order in which they are set; setting one that is
// present replaces its value in place. Under `allow` every element starts
// with a copy of its stored extension attributes, the attributes it owns
// are set on top, and its stored extension children are copied at their
// place; a stored second contact, timestamp or device ID follows the
// first. Under any other sub-handling nothing foreign is copied: a
// politely blocked watcher (RFC 5025) must not be able to tell the
// presentity from one that is offline.
#include "orv_pidf.h"

#include <utility>

namespace orv::pidf {
namespace {

class writer {
 public:
  explicit writer(const permissions& allowed) noexcept : allowed_(allowed) {}

  void write(const presence& document, xml::tree& root, string_const_ref entity) const {
    copy_attributes(document.extensions, root);
    for (const namespace_prefix& known : namespaces) {
      string key("xmlns:");
      key.append(known.prefix);
      set(root, key, known.uri);
    }
    set(root, "entity", entity);
    if (allowed_.sub_handling == allow) {
      for (const tuple* t : document.tuples) write_tuple(*t, root);
      write_notes(document.notes, "pidf:note", root);
      for (const person* p : document.persons) write_person(*p, root);
      for (const device_group* group : document.device_groups) {
        for (const device* d : group->devices) write_device(*d, root);
      }
      copy_children(document.extensions, root);
    } else if (allowed_.sub_handling == polite_block) {
      for (const tuple* t : document.tuples) {
        xml::tree& element = child(root, "pidf:tuple");
        set(element, "id", t->id);
        child(child(element, "pidf:status"), "pidf:basic", "closed");
      }
    }
  }

 private:
  static xml::tree& child(xml::tree& parent, const char* name) {
    return parent.children.emplace_back(stable_string(name));
  }
  static xml::tree& child(xml::tree& parent, const char* name, string_const_ref text) {
    return parent.children.emplace_back(stable_string(name), stable_string(text));
  }
  static void set(xml::tree& element, string_const_ref key, string_const_ref value) {
    element.attributes[key].value = value;
  }
  static void set_if_any(xml::tree& element, string_const_ref key, string_const_ref value) {
    if (!value.empty()) set(element, key, value);
  }

  bool copies_extensions() const noexcept { return allowed_.sub_handling == allow; }

  void copy_attributes(const extensions& stored, xml::tree& element) const {
    if (!copies_extensions()) return;
    for (i32 i = 0; i < stored.attributes.size(); ++i) {
      set(element, stored.attributes.pair(i).key, stored.attributes.pair(i).value);
    }
  }
  void copy_children(const extensions& stored, xml::tree& element) const {
    copy_children_except(stored, element, {});
  }
  // A stored second contact, timestamp or device ID (the parser keeps only
  // the first) is held back here and written after the first by
  // copy_children_named(), so that reading the written document takes the
  // same one first again.
  void copy_children_except(const extensions& stored, xml::tree& element,
                            std::initializer_list<const char*> held_back) const {
    if (!copies_extensions()) return;
    for (const xml::tree* c : stored.children) {
      bool held = false;
      for (const char* name : held_back) held = held || c->name == string_const_ref(name);
      if (!held) element.children.push_back(*c);
    }
  }
  void copy_children_named(const extensions& stored, xml::tree& element, const char* name) const {
    if (!copies_extensions()) return;
    for (const xml::tree* c : stored.children) {
      if (c->name == string_const_ref(name)) element.children.push_back(*c);
    }
  }

  // Notes and display names: the text, and its language when there is one.
  static void write_texts(const auto_ptr_array<note>& notes, const char* name, xml::tree& parent) {
    for (const note* n : notes) {
      xml::tree& element = child(parent, name, n->text);
      set_if_any(element, "xml:lang", n->lang);
    }
  }
  void write_notes(const auto_ptr_array<note>& notes, const char* name, xml::tree& parent) const {
    if (allowed_.provide_note != 0) write_texts(notes, name, parent);
  }
  // The timestamp, then a stored second one.
  void write_timestamp(string_const_ref timestamp, const extensions& stored, const char* name,
                       xml::tree& parent) const {
    if (!timestamp.empty()) child(parent, name, timestamp);
    copy_children_named(stored, parent, name);
  }

  void write_status_icons(const auto_ptr_array<status_icon>& icons, xml::tree& parent) const {
    if (allowed_.provide_status_icon == 0) return;
    for (const status_icon* icon : icons) {
      if (icon->uri.empty()) continue;
      xml::tree& element = child(parent, "rpid:status-icon", icon->uri);
      copy_attributes(icon->extensions, element);
      set_if_any(element, "id", icon->id);
      set_if_any(element, "from", icon->from);
      set_if_any(element, "until", icon->until);
    }
  }

  void write_rpid(const rpid_element& value, const char* name, xml::tree& parent) const {
    xml::tree& element = child(parent, name);
    copy_attributes(value.extensions, element);
    set_if_any(element, "id", value.id);
    set_if_any(element, "from", value.from);
    set_if_any(element, "until", value.until);
    write_notes(value.notes, "rpid:note", element);
    copy_children(value.extensions, element);
  }

  void write_tuple(const tuple& t, xml::tree& root) const {
    xml::tree& element = child(root, "pidf:tuple");
    copy_attributes(t.extensions, element);
    set(element, "id", t.id);
    xml::tree& status = child(element, "pidf:status");
    copy_attributes(t.status.extensions, status);
    if (!t.status.basic.empty()) child(status, "pidf:basic", t.status.basic);
    copy_children(t.status.extensions, status);
    if (allowed_.provide_device_id != 0) {
      for (const string& id : t.device_ids) child(element, "dm:deviceID", id);
    }
    if (!t.servcaps.attributes.empty() || !t.servcaps.children.empty()) {
      xml::tree& servcaps = child(element, "caps:servcaps");
      copy_attributes(t.servcaps, servcaps);
      copy_children(t.servcaps, servcaps);
    }
    write_status_icons(t.status_icons, element);
    copy_children_except(t.extensions, element, {"pidf:contact", "pidf:timestamp"});
    if (!t.contact.empty()) {
      xml::tree& contact = child(element, "pidf:contact", t.contact);
      set_if_any(contact, "priority", t.contact_priority);
    }
    copy_children_named(t.extensions, element, "pidf:contact");
    write_notes(t.notes, "pidf:note", element);
    write_timestamp(t.timestamp, t.extensions, "pidf:timestamp", element);
  }

  void write_person(const person& p, xml::tree& root) const {
    xml::tree& element = child(root, "dm:person");
    copy_attributes(p.extensions, element);
    set(element, "id", p.id);
    child(child(element, "op:overriding-willingness"), "op:basic", "open");
    write_texts(p.display_names, "cipid:display-name", element);
    if (allowed_.provide_activities != 0) {
      for (const activities* a : p.activities) write_rpid(*a, "rpid:activities", element);
    }
    if (allowed_.provide_mood != 0) {
      for (const mood* m : p.moods) write_rpid(*m, "rpid:mood", element);
    }
    write_status_icons(p.status_icons, element);
    copy_children_except(p.extensions, element, {"dm:timestamp"});
    write_notes(p.notes, "dm:note", element);
    write_timestamp(p.timestamp, p.extensions, "dm:timestamp", element);
  }

  void write_device(const device& d, xml::tree& root) const {
    xml::tree& element = child(root, "dm:device");
    copy_attributes(d.extensions, element);
    set(element, "id", d.id);
    copy_children_except(d.extensions, element, {"dm:deviceID", "dm:timestamp"});
    child(element, "dm:deviceID", d.device_id);
    copy_children_named(d.extensions, element, "dm:deviceID");
    write_notes(d.notes, "dm:note", element);
    write_timestamp(d.timestamp, d.extensions, "dm:timestamp", element);
  }

  const permissions& allowed_;
};

}  // namespace

xml::tree& presence::to_xml(xml::tree& out, string_const_ref entity, const permissions& allowed) const {
  xml::tree root(stable_string("pidf:presence"));
  writer(allowed).write(*this, root, entity);
  out = std::move(root);
  return out;
}

}  // namespace orv::pidf
