// Presence.cpp: the model: observers and their walks, the store queries,
// the registration of watched entities, the own presence and the
// authorisation queries. Documents: PresenceIntake.cpp; builders:
// PresenceBuilders.cpp.
#include "Presence.h"

#include <algorithm>
#include <utility>

#include "PresenceEntityIndex.h"
#include "PresenceLimits.h"
#include "PresenceNames.h"
#include "orv_assert.h"
#include "orv_thread.h"
#include "orv_time.h"

using namespace PresenceNames;

namespace {

using orv::i32;
using orv::u32;

// The first child whose key value equals the component ignoring ASCII case,
// or -1.
i32 findChildByKey(const orv::xml::tree& parent, orv::string_const_ref component) noexcept {
  const orv::auto_ptr_array<orv::xml::tree>& children = parent.children;
  for (i32 i = 0; i < children.size(); ++i) {
    if (orv::string::equals_nocase(Presence::keyOf(*children[i]), component)) return i;
  }
  return -1;
}

}  // namespace

// ---- Paths ----

orv::string Presence::ListEntry::Path::toString() const {
  orv::string out;
  for (i32 i = 0; i < size(); ++i) {
    if (i != 0) out.append("/");
    out.append((*this)[i].ref());
  }
  return out;
}

bool Presence::ListEntry::Path::equalsIgnoringCase(const Path& other) const noexcept {
  if (size() != other.size()) return false;
  for (i32 i = 0; i < size(); ++i) {
    if (!orv::string::equals_nocase((*this)[i], other[i])) return false;
  }
  return true;
}

// ---- Construction and observers ----

Presence::Presence(orv::string personId)
    : m_personId(std::move(personId)), m_entities(orv::make_auto<EntityIndex>()), m_thread(orv::thread::current_id()) {
  makeResourceLists(m_store);
  m_myPerson = &orv::pidf::add_person(m_myPresence.persons, m_personId);
  m_changeNotifier.set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>(this, &Presence::notifyMyPresenceChanged)));
}

Presence::~Presence() {
  checkThread();
  m_dying = true;
  while (Observer* head = m_observers) {
    unlink(*head);
    if (head->presenceChanged) {
      const orv::callback<void()> target = head->presenceChanged;
      target();
    }
  }
}

Presence::Observer::~Observer() {
  if (presence != nullptr) presence->unlink(*this);
}

void Presence::Observer::attach(Presence* target) {
  if (presence != nullptr) presence->unlink(*this);
  if (target != nullptr) {
    // Reattaching from a dying Presence's presenceChanged would keep its
    // destructor busy forever.
    ORV_ASSERT(!target->m_dying);
    target->link(*this);
  }
  if (presenceChanged) {
    const orv::callback<void()> callback = presenceChanged;
    callback();
  }
}

void Presence::link(Observer& observer) noexcept {
  checkThread();
  observer.presence = this;
  observer.previous = nullptr;
  observer.next = m_observers;
  if (observer.next != nullptr) observer.next->previous = &observer;
  m_observers = &observer;
}

void Presence::unlink(Observer& observer) noexcept {
  checkThread();
  // A walk about to call this observer moves on to the one after it, so
  // an observer that detaches or deletes itself or the next one inside a
  // callback never leaves a walk on freed memory.
  for (Walk* walk = m_walks; walk != nullptr; walk = walk->outer) {
    if (walk->next == &observer) walk->next = observer.next;
  }
  if (observer.previous != nullptr) {
    observer.previous->next = observer.next;
  } else {
    m_observers = observer.next;
  }
  if (observer.next != nullptr) observer.next->previous = observer.previous;
  observer.presence = nullptr;
  observer.previous = nullptr;
  observer.next = nullptr;
}

void Presence::checkThread() const noexcept { ORV_ASSERT(orv::thread::current_id() == m_thread); }

// ---- Store queries ----

Presence::NodeRef Presence::findListEntryNode(const ListEntry::Path& path) const noexcept {
  checkThread();
  NodeRef found{&m_store, nullptr, 0};
  for (const orv::string& component : path) {
    if (!isList(*found.node)) return {};
    const i32 at = findChildByKey(*found.node, component);
    if (at < 0) return {};
    found.parent = found.node;
    found.index = at;
    found.node = found.node->children[at];
  }
  return found;
}

bool Presence::getListEntry(const ListEntry::Path& path, ListEntry& out) const {
  const NodeRef found = findListEntryNode(path);
  if (found.node == nullptr || found.parent == nullptr) return false;
  const bool entry = isEntry(*found.node);
  if (!entry && !isList(*found.node)) return false;
  out.id = keyOf(*found.node);
  out.displayName = displayNameOf(*found.node);
  out.type = entry ? ListEntry::Entry : ListEntry::List;
  return true;
}

orv::string Presence::watchUriOf(const ListEntry::Path& path) const {
  checkThread();
  const orv::xml::tree* node = &m_store;
  for (const orv::string& component : path) {
    if (!isList(*node)) break;
    const i32 at = findChildByKey(*node, component);
    if (at < 0) break;
    node = node->children[at];
    if (isEntry(*node) || isList(*node)) {
      const orv::stable_string& uri = node->attributes.get(kUri);
      if (!uri.empty()) return orv::string(uri.ref());
    }
  }
  return {};
}

const Presence::Entity* Presence::findEntity(orv::string_const_ref uri) const noexcept {
  checkThread();
  const auto found = m_entities->find(uri);
  return found != m_entities->end() ? found->second.get() : nullptr;
}

// ---- Watched entities ----

void Presence::registerEntity(const ListEntry::Path& path, const orv::string& service) {
  const orv::string& uri = path.back();
  const auto found = m_entities->find(uri.ref());
  if (found != m_entities->end()) {
    found->second->paths.push_back(path);
  } else {
    orv::auto_ptr<Entity> entity = orv::make_auto<Entity>();
    entity->paths.push_back(path);
    Entity& created = *entity;
    m_entities->emplace(uri, std::move(entity));
    const i32 waiting = m_unwatched.index_of(uri.ref());
    if (waiting < m_unwatched.size()) {
      // A document that arrived before any entry named its entity.
      created.presence = std::move(m_unwatched.at_index(waiting).value.document);
      m_unwatched.erase(waiting);
      notify(&Observer::entityPresenceChanged, uri);
    } else {
      created.presence = orv::make_auto<orv::pidf::presence>();
      created.presence->entity = uri;
    }
  }
  notify(&Observer::watchedUriAdded, path[0], service);
}

void Presence::unregisterEntity(const ListEntry::Path& path, const orv::string& service) {
  const orv::string& uri = path.back();
  const auto found = m_entities->find(uri.ref());
  if (found == m_entities->end()) return;
  orv::array<ListEntry::Path>& paths = found->second->paths;
  for (i32 i = 0; i < paths.size(); ++i) {
    if (paths[i].equalsIgnoringCase(path)) {
      paths.erase(i, 1);
      break;
    }
  }
  // Only a directly watched entry is reported: one watched through an
  // enclosing list's "uri" stays covered by that list's subscription.
  const bool direct = service.ref() == uri.ref();
  if (!paths.empty()) {
    if (!direct) return;
    for (const ListEntry::Path& remaining : paths) {
      if (orv::string::equals_nocase(remaining[0], path[0])) return;
    }
    notify(&Observer::watchedUriRemoved, path[0], service);
    return;
  }
  if (direct) notify(&Observer::watchedUriRemoved, path[0], service);
  // Its document goes with it; a later one is kept among the unwatched.
  m_entities->erase(uri.ref());
}

// ---- Own presence ----

void Presence::setMyStatus(orv::string_const_ref tupleId, u32 basic, orv::string_const_ref contact) {
  checkThread();
  orv::pidf::tuple& tuple = orv::pidf::find_or_add_tuple(m_myPresence.tuples, tupleId);
  if (basic == 0) {
    tuple.status.basic = "open";
  } else if (basic == 1) {
    tuple.status.basic = "closed";
  }
  tuple.contact = contact;
  tuple.timestamp = orv::pidf::format_timestamp(unixNow());
  // Does nothing while the message of an earlier change waits.
  m_changeNotifier.post();
}

void Presence::notifyMyPresenceChanged() {
  m_changeNotifier.set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>(this, &Presence::notifyMyPresenceChanged)));
  notify(&Observer::myPresenceChanged);
}

u32 Presence::getMyBasicStatus(orv::string_const_ref tupleId) const noexcept {
  const orv::pidf::tuple* tuple = orv::pidf::find_by_id(m_myPresence.tuples, tupleId);
  return tuple != nullptr && tuple->status.basic.ref() == orv::string_const_ref("open") ? 0 : 1;
}

void Presence::getMyActivities(orv::array<u32>& out) const {
  out.clear();
  orv::array<orv::string> others;
  orv::pidf::collect_activities(m_myPerson->activities, unixNow(), out, others);
}

void Presence::getMyNote(orv::string& out) const { out = orv::pidf::note_text(m_myPerson->notes, {}); }

orv::i32 Presence::unixNow() const {
  return m_unixNow ? m_unixNow() : orv::time::unix_timestamp::now().value;
}

// ---- Authorisation ----

Presence::Authorization& Presence::Rules::getOrCreateAuthorization(orv::string_const_ref uri) {
  if (orv::auto_ptr<Authorization>* found = authorizations.find(uri)) return **found;
  orv::auto_ptr<Authorization> created = orv::make_auto<Authorization>();
  created->uri = uri;
  created->displayName = uri;
  Authorization& record = *created;
  authorizations.insert(uri, std::move(created));
  return record;
}

Presence::Permission Presence::getPermission(orv::string_const_ref accountId,
                                             orv::string_const_ref watcherUri) const noexcept {
  const orv::auto_ptr<Authorization>* found = getRules(accountId).authorizations.find(watcherUri);
  if (found == nullptr || (*found)->state != Allowed) return {};
  return {Allow, true, true, true, true, true};
}

const Presence::Rules& Presence::getRules(orv::string_const_ref accountId) const noexcept {
  checkThread();
  const orv::auto_ptr<Rules>* found = m_rules.find(accountId);
  return found != nullptr ? **found : m_defaultRules;
}

Presence::Rules& Presence::getOrCreateRules(orv::string_const_ref accountId) {
  checkThread();
  if (orv::auto_ptr<Rules>* found = m_rules.find(accountId)) return **found;
  orv::auto_ptr<Rules> created = orv::make_auto<Rules>();
  Rules& record = *created;
  m_rules.insert(accountId, std::move(created));
  return record;
}

// ---- Invariants ----

namespace {

struct StoredEntry {
  orv::string_const_ref uri;
  Presence::ListEntry::Path path;
};

bool lessIgnoringCase(orv::string_const_ref a, orv::string_const_ref b) noexcept { return orv::compare_nocase(a, b) < 0; }

// Collects the entries below `node`; false when two sibling lists or
// entries share a key.
bool collectEntries(const orv::xml::tree& node, Presence::ListEntry::Path& path, orv::array<StoredEntry>& out) {
  orv::array<orv::string_const_ref> keys;
  for (const orv::xml::tree* child : node.children) {
    const bool entry = Presence::isEntry(*child);
    if (!entry && !Presence::isList(*child)) continue;
    keys.push_back(Presence::keyOf(*child));
    path.push_back(orv::string(Presence::keyOf(*child)));
    if (entry) {
      out.push_back({Presence::keyOf(*child), path});
    } else if (!collectEntries(*child, path, out)) {
      return false;
    }
    path.pop_back_n(1);
  }
  std::sort(keys.begin(), keys.end(), lessIgnoringCase);
  for (i32 i = 1; i < keys.size(); ++i) {
    if (orv::string::equals_nocase(keys[i - 1], keys[i])) return false;
  }
  return true;
}

}  // namespace

bool Presence::invariantsHold() const {
  for (const Observer* observer = m_observers; observer != nullptr; observer = observer->next) {
    if (observer->presence != this) return false;
    if (observer->next != nullptr && observer->next->previous != observer) return false;
  }
  if (m_observers != nullptr && m_observers->previous != nullptr) return false;

  ListEntry::Path path;
  orv::array<StoredEntry> stored;
  if (!collectEntries(m_store, path, stored)) return false;
  std::sort(stored.begin(), stored.end(),
            [](const StoredEntry& a, const StoredEntry& b) { return lessIgnoringCase(a.uri, b.uri); });
  // Each run of one URI is exactly the paths of its entity.
  i32 uris = 0;
  for (i32 first = 0; first < stored.size();) {
    i32 end = first + 1;
    while (end < stored.size() && orv::string::equals_nocase(stored[end].uri, stored[first].uri)) ++end;
    ++uris;
    const auto entity = m_entities->find(stored[first].uri);
    if (entity == m_entities->end() || !entity->second->presence) return false;
    const orv::array<ListEntry::Path>& paths = entity->second->paths;
    if (paths.size() != end - first) return false;
    orv::array<bool> used;
    for (i32 i = 0; i < paths.size(); ++i) used.push_back(false);
    for (i32 e = first; e < end; ++e) {
      bool matched = false;
      for (i32 i = 0; i < paths.size() && !matched; ++i) {
        if (!used[i] && paths[i].equalsIgnoringCase(stored[e].path)) matched = used[i] = true;
      }
      if (!matched) return false;
    }
    first = end;
  }
  if (uris != static_cast<i32>(m_entities->size())) return false;
  for (const auto& waiting : m_unwatched) {
    if (m_entities->find(waiting.key.ref()) != m_entities->end() || !waiting.value.document) return false;
  }
  return m_unwatched.size() <= PresenceLimits::kUnwatchedDocuments;
}
