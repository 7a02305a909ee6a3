// PresenceIntake.cpp: documents entering the model: recognition by content
// type, the namespace step, the resource-lists merge, watcher information,
// presence rules, PIDF and multipart/related RLMI notifications; the limits
// of PresenceLimits.h and the deferral of documents handed in from inside a
// callback.
#include <algorithm>
#include <utility>

#include "Presence.h"
#include "PresenceEntityIndex.h"
#include "PresenceLimits.h"
#include "PresenceNames.h"
#include "orv_convert.h"
#include "orv_incident.h"
#include "orv_mime_multipart.h"
#include "orv_xml_namespace.h"

using namespace PresenceNames;

namespace {

using orv::i32;
using orv::u32;
using orv::u64;

const orv::stable_string kPresenceText = orv::stable_string::immortal("presence");

// The namespace step: URI to the prefix this code reads. A document whose
// root is not already named as expected is rewritten through the table of
// its kind.
const orv::xml::namespace_table& resourceListsNamespaces() {
  static const orv::xml::namespace_table table{{orv::string(kResourceListsNamespace.ref()), orv::string()},
                                               {orv::string(kXcapDirectoryNamespace.ref()), orv::string("xd")}};
  return table;
}

const orv::xml::namespace_table& rulesNamespaces() {
  static const orv::xml::namespace_table table{
      {orv::string(kCommonPolicyNamespace.ref()), orv::string("cp")},
      {orv::string(kPresRulesNamespace.ref()), orv::string("pr")},
      {orv::string(kOmaCommonPolicyNamespace.ref()), orv::string("ocp")}};
  return table;
}

const orv::xml::namespace_table& watcherInfoNamespaces() {
  static const orv::xml::namespace_table table{{orv::string(kWatcherInfoNamespace.ref()), orv::string("wi")}};
  return table;
}

bool endsWithIgnoringCase(orv::string_const_ref text, orv::string_const_ref suffix) noexcept {
  return text.size() >= suffix.size() &&
         orv::string::equals_nocase(text.sub(text.size() - suffix.size()), suffix);
}

// The documents read as XML, by content type (top-level type
// "application", subtypes ignoring ASCII case).
enum class XmlKind { Pidf, WatcherInfo, ResourceLists, PresenceRules, Other };

XmlKind xmlKindOf(const orv::mime::content_type& type) noexcept {
  static constexpr struct {
    orv::string_const_ref subtype;
    XmlKind kind;
  } kKinds[] = {{"pidf+xml", XmlKind::Pidf},
                {"watcherinfo+xml", XmlKind::WatcherInfo},
                {"resource-lists+xml", XmlKind::ResourceLists},
                {"auth-policy+xml", XmlKind::PresenceRules}};
  if (!orv::mime::is_application(type.type)) return XmlKind::Other;
  for (const auto& known : kKinds) {
    if (type.subtype_is(known.subtype)) return known.kind;
  }
  return XmlKind::Other;
}

orv::mime::content_type copyOf(const orv::mime::content_type& type) {
  orv::mime::content_type copy;
  copy.type = type.type;
  copy.subtype = type.subtype;
  copy.parameters = type.parameters;
  return copy;
}

// Leaves the first PresenceLimits::kListEntriesPerAccount lists and entries
// of an incoming resource-lists document, in document order, and drops the
// rest; true when it dropped any. Only lists and entries take part in a
// merge, so a list is cut at the first one over the limit, with what
// follows it.
bool cutListEntries(orv::xml::tree& node, i32& count) {
  bool cut = false;
  orv::auto_ptr_array<orv::xml::tree>& children = node.children;
  for (i32 i = 0; i < children.size(); ++i) {
    orv::xml::tree& child = *children[i];
    const bool list = Presence::isList(child);
    if (!list && !Presence::isEntry(child)) continue;
    if (count == PresenceLimits::kListEntriesPerAccount) {
      while (children.size() > i) (void)children.release_last();
      return true;
    }
    ++count;
    if (list) cut = cutListEntries(child, count) || cut;
  }
  return cut;
}

// One incoming child of a list being merged: its key, where it stands in
// the incoming list and where its match stands in the stored one (-1: new).
struct MergeItem {
  const orv::stable_string* key;
  i32 incoming;
  i32 stored;
};

// The incoming lists and entries of one list with a key, found by key
// ignoring ASCII case through an open-addressing table (a sorted map would
// compare every key about log n times, most of them through a long common
// prefix such as "sip:user"). Of children that share a key the first in
// document order is kept.
class MergeIndex {
 public:
  explicit MergeIndex(const orv::xml::tree& incoming) {
    const orv::auto_ptr_array<orv::xml::tree>& children = incoming.children;
    u32 size = 16;
    while (size < static_cast<u32>(children.size()) * 2) size *= 2;
    m_mask = size - 1;
    m_slots.reserve(static_cast<i32>(size));
    for (u32 i = 0; i < size; ++i) m_slots.push_back(-1);
    items.reserve(children.size());
    for (i32 i = 0; i < children.size(); ++i) {
      const orv::xml::tree& child = *children[i];
      if (!Presence::isList(child) && !Presence::isEntry(child)) continue;
      const orv::stable_string& key = child.attributes.get(Presence::keyAttributeOf(child));
      if (key.empty()) continue;
      u32 slot = hashOf(key) & m_mask;
      while (m_slots[static_cast<i32>(slot)] >= 0 && !sameKey(slot, key)) slot = (slot + 1) & m_mask;
      if (m_slots[static_cast<i32>(slot)] >= 0) continue;
      m_slots[static_cast<i32>(slot)] = items.size();
      items.push_back({&key, i, -1});
    }
  }

  MergeItem* find(orv::string_const_ref key) noexcept {
    for (u32 slot = hashOf(key) & m_mask; m_slots[static_cast<i32>(slot)] >= 0; slot = (slot + 1) & m_mask) {
      if (sameKey(slot, key)) return &items[m_slots[static_cast<i32>(slot)]];
    }
    return nullptr;
  }

  orv::array<MergeItem> items;

 private:
  // Eight bytes at a time, each with bit 5 set, so that the two cases of a
  // letter hash alike; the other bytes that this folds together only cost
  // a probe, as sameKey() decides.
  static u32 hashOf(orv::string_const_ref key) noexcept {
    constexpr u64 kFold = 0x2020202020202020ull;
    u64 hash = 0x9E3779B97F4A7C15ull ^ static_cast<u64>(key.size());
    const char* p = key.data();
    i32 n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      u64 word;
      __builtin_memcpy(&word, p, 8);
      hash = ((hash ^ (word | kFold)) * 0xFF51AFD7ED558CCDull);
      hash ^= hash >> 32;
    }
    u64 tail = 0;
    __builtin_memcpy(&tail, p, static_cast<std::size_t>(n));
    hash = (hash ^ (tail | kFold)) * 0xC4CEB9FE1A85EC53ull;
    return static_cast<u32>(hash ^ (hash >> 32));
  }
  bool sameKey(u32 slot, orv::string_const_ref key) const noexcept {
    const orv::stable_string& stored = *items[m_slots[static_cast<i32>(slot)]].key;
    // Keys mostly come back in the case they were stored in.
    return stored.ref() == key || orv::string::equals_nocase(stored, key);
  }

  orv::array<i32> m_slots;  // item index, -1 when free
  u32 m_mask = 0;
};

}  // namespace

// Counts the documents being processed; the outermost one starts and logs
// the cuts.
class Presence::DocumentScope : orv::noncopyable {
 public:
  explicit DocumentScope(Presence& owner) : m_owner(owner) {
    if (m_owner.m_processing++ == 0) m_owner.m_cuts = 0;
  }
  ~DocumentScope() {
    if (--m_owner.m_processing == 0) m_owner.logCuts();
  }

 private:
  Presence& m_owner;
};

// A document handed in while another was being processed (from inside an
// observer's callback): it runs from the loop once the current one is done,
// in the order handed in. Posted through the change notifier, so a
// Presence that goes first takes it back.
class Presence::DeferredDocument final : public orv::message {
 public:
  DeferredDocument(Presence& owner, orv::string_const_ref accountId) : orv::message(ORV_HERE), m_owner(owner),
                                                                       m_accountId(accountId) {}

  void handle() override {
    if (m_pidf) {
      m_owner.processPidfDocument(m_accountId, std::move(m_pidf));
    } else if (m_isText) {
      m_owner.processDocument(m_accountId, m_type, m_body);
    } else {
      m_owner.processXmlDocument(m_accountId, m_type, std::move(m_tree));
    }
  }

  Presence& m_owner;
  orv::string m_accountId;
  orv::mime::content_type m_type;
  bool m_isText = false;
  orv::string m_body;
  orv::auto_ptr<orv::xml::tree> m_tree;
  orv::auto_ptr<orv::pidf::presence> m_pidf;
};

// ---- Entries ----

void Presence::processDocument(orv::string_const_ref accountId, const orv::mime::content_type& type,
                               orv::string_const_ref body) {
  checkThread();
  if (m_processing != 0) {
    orv::auto_ptr<DeferredDocument> deferred = orv::make_auto<DeferredDocument>(*this, accountId);
    deferred->m_type = copyOf(type);
    deferred->m_isText = true;
    deferred->m_body = body;
    m_changeNotifier.post(std::move(deferred));
    return;
  }
  DocumentScope scope(*this);
  dispatch(orv::string(accountId), type, body, 0);
}

void Presence::processXmlDocument(orv::string_const_ref accountId, const orv::mime::content_type& type,
                                  orv::auto_ptr<orv::xml::tree> tree) {
  checkThread();
  if (m_processing != 0) {
    orv::auto_ptr<DeferredDocument> deferred = orv::make_auto<DeferredDocument>(*this, accountId);
    deferred->m_type = copyOf(type);
    deferred->m_tree = std::move(tree);
    m_changeNotifier.post(std::move(deferred));
    return;
  }
  DocumentScope scope(*this);
  processXml(orv::string(accountId), type, std::move(tree));
}

void Presence::processPidfDocument(orv::string_const_ref accountId, orv::auto_ptr<orv::pidf::presence> document) {
  checkThread();
  if (!document) return;
  if (m_processing != 0) {
    orv::auto_ptr<DeferredDocument> deferred = orv::make_auto<DeferredDocument>(*this, accountId);
    deferred->m_pidf = std::move(document);
    m_changeNotifier.post(std::move(deferred));
    return;
  }
  DocumentScope scope(*this);
  processPidf(std::move(document));
}

void Presence::logCuts() noexcept {
  static constexpr struct {
    u32 cut;
    const char* text;
  } kCutTexts[] = {
      {CutUnwatched, "unwatched presence documents over the limit: the oldest dropped"},
      {CutWatchers, "watchers over the limit of a watcher list: new ones dropped"},
      {CutMultipartNesting, "multipart bodies nested too deep: the inner ones ignored"},
      {CutMultipartParts, "multipart body with too many parts: the rest ignored"},
      {CutListEntries, "resource lists with too many lists and entries: the rest left out"},
  };
  for (const auto& text : kCutTexts) {
    if ((m_cuts & text.cut) == 0) continue;
    if (auto log = orv::incident::warning(ORV_HERE)) {
      log.append_message("Presence::processDocument\n");
      log.append_message(text.text);
    }
  }
  m_cuts = 0;
}

// ---- Dispatch ----

void Presence::dispatch(const orv::string& accountId, const orv::mime::content_type& type, orv::string_const_ref body,
                        u32 multipartDepth) {
  if (endsWithIgnoringCase(type.subtype, "+xml")) {
    // A document that processXml() would drop (the RLMI root of every list
    // notification, for one) is not parsed at all.
    if (xmlKindOf(type) == XmlKind::Other) return;
    orv::auto_ptr<orv::xml::tree> tree;
    if (!body.empty()) {
      tree = orv::make_auto<orv::xml::tree>();
      if (!orv::xml::parse(*tree, body)) return;
    }
    processXml(accountId, type, std::move(tree));
    return;
  }
  if (!orv::mime::is_multipart(type.type) || !type.subtype_is("related")) return;
  // RFC 4662 section 5: the root is the RLMI document; its "type"
  // parameter names it.
  const i32 rootType = type.parameters.find_index_nocase("type");
  if (rootType == type.parameters.size()) return;
  orv::mime::content_type root;
  if (!root.parse(type.parameters.pair(rootType).value)) return;
  const i32 boundary = type.parameters.find_index_nocase("boundary");
  if (boundary == type.parameters.size() || type.parameters.pair(boundary).value.empty()) return;
  if (!orv::mime::is_application(root.type) || !root.subtype_is("rlmi+xml")) return;
  if (multipartDepth == PresenceLimits::kMultipartNesting) {
    m_cuts |= CutMultipartNesting;
    return;
  }
  orv::mime::multipart parts;
  if (!parts.parse(body, type.parameters.pair(boundary).value)) return;
  processMultipartParts(accountId, parts, multipartDepth + 1);
}

void Presence::processMultipartParts(const orv::string& accountId, const orv::mime::multipart& body,
                                     u32 multipartDepth) {
  i32 count = body.parts.size();
  if (count > PresenceLimits::kMultipartParts) {
    count = PresenceLimits::kMultipartParts;
    m_cuts |= CutMultipartParts;
  }
  // The RLMI root itself is an "+xml" part that processXml ignores, so only
  // the documents it describes change the model; "start" needs no
  // special treatment.
  for (i32 i = 0; i < count; ++i) {
    const orv::mime::multipart::part& part = *body.parts[i];
    const i32 header = part.headers.find_index_nocase("Content-Type");
    if (header == part.headers.size()) continue;
    orv::mime::content_type type;
    if (!type.parse(part.headers.pair(header).value)) continue;
    const orv::string_const_ref partBody(reinterpret_cast<const char*>(part.body.data()), part.body.size());
    dispatch(accountId, type, partBody, multipartDepth);
  }
}

void Presence::processXml(const orv::string& accountId, const orv::mime::content_type& type,
                          orv::auto_ptr<orv::xml::tree> tree) {
  switch (xmlKindOf(type)) {
    case XmlKind::Pidf: {
      if (!tree) return;
      orv::auto_ptr<orv::pidf::presence> document = orv::make_auto<orv::pidf::presence>();
      if (!orv::pidf::presence::parse(*document, std::move(tree))) return;
      processPidf(std::move(document));
      return;
    }
    case XmlKind::WatcherInfo:
      if (tree) processWatcherInfo(accountId, std::move(tree));
      return;
    case XmlKind::ResourceLists:
      processResourceLists(accountId, std::move(tree));
      return;
    case XmlKind::PresenceRules:
      if (tree) processPresenceRules(accountId, std::move(tree));
      return;
    case XmlKind::Other:
      return;
  }
}

// ---- PIDF ----

void Presence::processPidf(orv::auto_ptr<orv::pidf::presence> document) {
  const orv::string entity = document->entity;
  const auto watched = m_entities->find(entity.ref());
  if (watched != m_entities->end()) {
    // Reported by the watched URI as the store spells it.
    const orv::string uri = watched->first;
    watched->second->presence = std::move(document);
    notify(&Observer::entityPresenceChanged, uri);
    return;
  }
  if (Unwatched* waiting = m_unwatched.find(entity.ref())) {
    waiting->document = std::move(document);
    waiting->arrival = ++m_arrivals;
    return;
  }
  if (m_unwatched.size() >= PresenceLimits::kUnwatchedDocuments) {
    i32 oldest = 0;
    for (i32 i = 1; i < m_unwatched.size(); ++i) {
      if (m_unwatched.at_index(i).value.arrival < m_unwatched.at_index(oldest).value.arrival) oldest = i;
    }
    m_unwatched.erase(oldest);
    m_cuts |= CutUnwatched;
  }
  m_unwatched.insert(entity.ref(), Unwatched{std::move(document), ++m_arrivals});
}

// ---- Resource lists ----

void Presence::processResourceLists(const orv::string& accountId, orv::auto_ptr<orv::xml::tree> tree) {
  if (tree) {
    if (tree->name != kResourceLists) {
      orv::xml::tree::resolve_namespaces(*tree, resourceListsNamespaces());
      if (tree->name != kResourceLists) return;
    }
    tree->attributes[kName].value = orv::stable_string::unpooled(accountId);
    i32 count = 0;
    if (cutListEntries(*tree, count)) m_cuts |= CutListEntries;
  }
  i32 stored = -1;
  for (i32 i = 0; i < m_store.children.size() && stored < 0; ++i) {
    const orv::xml::tree& document = *m_store.children[i];
    if (isResourceLists(document) && orv::string::equals_nocase(document.attributes.get(kName), accountId)) {
      stored = i;
    }
  }
  ListEntry::Path path;
  const orv::string noService;
  if (tree) {
    if (stored < 0) {
      orv::xml::tree& document = m_store.children.emplace_back();
      makeResourceListsDocument(document, accountId);
      mergeListEntry(path, document, *tree, true, noService);
    } else {
      mergeListEntry(path, *m_store.children[stored], *tree, false, noService);
    }
  } else if (stored >= 0) {
    // An empty body: the account has no lists.
    removeListEntry(path, m_store, stored, noService);
  }
}

void Presence::mergeListEntry(ListEntry::Path& path, orv::xml::tree& cur, orv::xml::tree& inc, bool isNew,
                              const orv::string& service) {
  path.push_back(orv::string(keyOf(cur)));
  const orv::stable_string& incomingName = sharedDisplayNameOf(inc);
  if (incomingName.ref() != displayNameOf(cur)) {
    if (isNew) {
      setDisplayNameShared(cur, incomingName);
      notify(&Observer::listEntryCreated, path);
    } else {
      notify(&Observer::listEntryWillChange, path);
      setDisplayNameShared(cur, incomingName);
      notify(&Observer::listEntryChanged, path);
    }
  } else if (isNew) {
    notify(&Observer::listEntryCreated, path);
  }

  if (isEntry(cur)) {
    if (isNew) registerEntity(path, service.empty() ? path.back() : service);
    path.pop_back_n(1);
    return;
  }
  if (!isList(cur)) {
    path.pop_back_n(1);
    return;
  }

  // A changed watch URI is taken without a callback: the presence
  // packages read it when they next subscribe.
  setUriShared(cur, inc.attributes.get(kUri));
  const orv::string listService = service.empty() ? orv::string(cur.attributes.get(kUri).ref()) : service;

  MergeIndex index(inc);
  orv::auto_ptr_array<orv::xml::tree>& children = cur.children;
  for (i32 i = 0; i < children.size();) {
    const orv::xml::tree& child = *children[i];
    if (!isList(child) && !isEntry(child)) {
      ++i;
      continue;
    }
    // An entry never merges into a list of the same key, nor the reverse.
    MergeItem* item = index.find(keyOf(child));
    if (item != nullptr && item->stored < 0 && child.name == inc.children[item->incoming]->name) {
      item->stored = i++;
      continue;
    }
    removeListEntry(path, cur, i, listService);
  }
  // Only new children, lists (which merge further down) and entries whose
  // display name changes have anything to do or report; a kept entry of
  // the same name is left as it is.
  orv::array<const MergeItem*> visits;
  for (const MergeItem& item : index.items) {
    if (item.stored < 0 || isList(*children[item.stored]) ||
        displayNameOf(*inc.children[item.incoming]) != displayNameOf(*children[item.stored])) {
      visits.push_back(&item);
    }
  }
  std::sort(visits.begin(), visits.end(),
            [](const MergeItem* a, const MergeItem* b) { return PresenceDetail::compareIgnoringCase(*a->key, *b->key) < 0; });
  // New children are appended in descending key order, after those kept;
  // a new list is reported before its children.
  for (i32 i = visits.size(); i-- > 0;) {
    const MergeItem& item = *visits[i];
    orv::xml::tree& incomingChild = *inc.children[item.incoming];
    if (item.stored < 0) {
      orv::xml::tree& created = children.emplace_back(incomingChild.name);
      setKeyShared(created, *item.key);
      mergeListEntry(path, created, incomingChild, true, listService);
    } else {
      mergeListEntry(path, *children[item.stored], incomingChild, false, listService);
    }
  }
  path.pop_back_n(1);
}

void Presence::removeListEntry(ListEntry::Path& path, orv::xml::tree& parent, i32 index,
                               const orv::string& service) {
  {
    const orv::xml::tree& child = *parent.children[index];
    path.push_back(orv::string(keyOf(child)));
    if (isEntry(child)) {
      unregisterEntity(path, service.empty() ? path.back() : service);
    } else if (isList(child)) {
      releaseEntities(path, child, service.empty() ? orv::string(child.attributes.get(kUri).ref()) : service);
    }
  }
  (void)parent.children.release_at(index);
  notify(&Observer::listEntryDeleted, path);
  path.pop_back_n(1);
}

void Presence::releaseEntities(ListEntry::Path& path, const orv::xml::tree& node, const orv::string& service) {
  for (const orv::xml::tree* child : node.children) {
    const bool entry = isEntry(*child);
    if (!entry && !isList(*child)) continue;
    path.push_back(orv::string(keyOf(*child)));
    if (entry) {
      unregisterEntity(path, service.empty() ? path.back() : service);
    } else {
      releaseEntities(path, *child, service.empty() ? orv::string(child->attributes.get(kUri).ref()) : service);
    }
    path.pop_back_n(1);
  }
}

// ---- Watcher information ----

orv::u32 Presence::WatcherList::apply(u32 documentVersion, bool partial, orv::auto_ptr<orv::xml::tree> element) {
  // RFC 3858 section 4.4: a partial state is relative to the last version.
  if (partial && documentVersion <= version) return 0;
  if (!partial) watchers.clear();
  u32 cut = 0;
  // From the last to the first, so that the first of a repeated id stays.
  orv::auto_ptr_array<orv::xml::tree>& children = element->children;
  while (!children.empty()) {
    orv::auto_ptr<orv::xml::tree> watcher = children.release_last();
    if (watcher->name != kWatcher) continue;
    const orv::stable_string id = watcher->attributes[kId].value;
    if (id.empty() || watcher->data.empty()) continue;
    if (orv::auto_ptr<orv::xml::tree>* stored = watchers.find(id)) {
      *stored = std::move(watcher);
    } else if (watchers.size() >= PresenceLimits::kWatchersPerList) {
      ++cut;
    } else {
      watchers.insert(id, std::move(watcher));
    }
  }
  version = documentVersion;
  return cut;
}

void Presence::processWatcherInfo(const orv::string& accountId, orv::auto_ptr<orv::xml::tree> tree) {
  orv::xml::tree::resolve_namespaces(*tree, watcherInfoNamespaces());
  if (tree->name != kWatcherInfo) return;
  Rules& rules = getOrCreateRules(accountId);
  u64 version = 0;
  orv::string_const_ref rest;
  if (!orv::parse_uint(version, 0, 0xFFFFFFFFu, tree->attributes.get(kVersion), &rest) || !rest.empty()) return;
  const orv::stable_string& state = tree->attributes.get(kState);
  bool partial;
  if (state.ref() == orv::string_const_ref("full")) {
    partial = false;
  } else if (state.ref() == orv::string_const_ref("partial")) {
    partial = true;
  } else {
    return;
  }

  bool changed = false;
  orv::auto_ptr_array<orv::xml::tree>& lists = tree->children;
  while (!lists.empty()) {
    orv::auto_ptr<orv::xml::tree> list = lists.release_last();
    if (list->name != kWatcherList || list->attributes.get(kPackage) != kPresenceText) continue;
    const orv::stable_string resource = list->attributes.get(kResource);
    if (resource.empty()) continue;
    WatcherList* watcherList = nullptr;
    u32 cut = 0;
    if (orv::auto_ptr<WatcherList>* found = rules.watcherLists.find(resource)) {
      watcherList = found->get();
      cut = watcherList->apply(static_cast<u32>(version), partial, std::move(list));
    } else {
      orv::auto_ptr<WatcherList> created = orv::make_auto<WatcherList>();
      cut = created->apply(static_cast<u32>(version), false, std::move(list));
      watcherList = created.get();
      rules.watcherLists.insert(resource, std::move(created));
    }
    if (cut != 0) m_cuts |= CutWatchers;
    // Waiting watchers need the user's verdict, also when the update
    // itself was stale.
    for (i32 i = watcherList->watchers.size(); i-- > 0;) {
      const orv::xml::tree& watcher = *watcherList->watchers.at_index(i).value;
      const orv::stable_string& status = watcher.attributes.get(kStatus);
      if (status.ref() != orv::string_const_ref("pending") && status.ref() != orv::string_const_ref("waiting")) continue;
      Authorization& authorization = rules.getOrCreateAuthorization(watcher.data);
      const orv::stable_string& displayName = watcher.attributes.get(kDisplayName);
      if (!displayName.empty() && authorization.displayName.ref() == authorization.uri.ref()) {
        authorization.displayName = displayName;
      }
      authorization.state = Undecided;
      changed = true;
    }
  }
  if (changed) notify(&Observer::authorizationsChanged, accountId);
}

// ---- Presence rules ----

void Presence::processPresenceRules(const orv::string& accountId, orv::auto_ptr<orv::xml::tree> tree) {
  if (tree->name != kRuleset) {
    orv::xml::tree::resolve_namespaces(*tree, rulesNamespaces());
    if (tree->name != kRuleset) return;
  }
  Rules& rules = getOrCreateRules(accountId);
  rules.document = std::move(tree);

  // Verdicts by watcher URI. Pass 2 overwrites pass 1, so a URI named both
  // ways is Allowed. Confirm rules give no verdict.
  orv::array_map<orv::stable_string, u32, orv::nocase_compare_functor> verdicts;
  for (i32 pass = 1; pass <= 2; ++pass) {
    for (const orv::xml::tree* rule : rules.document->children) {
      if (rule->name != kRule) continue;
      const orv::xml::tree* subHandling = rule->children.find_path2(kActions, kSubHandling);
      SubHandling action;
      if (subHandling == nullptr || !parseSubHandling(*subHandling, action) || action == Confirm) continue;
      const orv::xml::tree& identity = identityOf(conditionsOf(*rule));
      if (&identity == &orv::xml::tree::empty()) continue;
      const bool allow = action == Allow;
      // Pass 1 blocks what a blocking rule names and what an allowing rule
      // excepts; pass 2 allows the reverse.
      const u32 verdict = pass == 1 ? Blocked : Allowed;
      const bool named = (pass == 1) != allow;
      for (const orv::xml::tree* item : identity.children) {
        if (named && isOne(*item)) {
          const orv::stable_string& id = item->attributes.get(kId);
          if (!id.empty()) verdicts.set(id, u32(verdict));
        } else if (!named && isMany(*item)) {
          for (const orv::xml::tree* except : item->children) {
            if (!isExcept(*except)) continue;
            const orv::stable_string& id = except->attributes.get(kId);
            if (!id.empty()) verdicts.set(id, u32(verdict));
          }
        }
      }
    }
  }

  bool changed = false;
  for (i32 i = verdicts.size(); i-- > 0;) {
    const auto& verdict = verdicts.at_index(i);
    Authorization& authorization = rules.getOrCreateAuthorization(verdict.key);
    if (authorization.state == verdict.value) continue;
    // A settled verdict that the new rules turn round goes back to the
    // user first; the same rules applied again then settle it.
    authorization.state =
        authorization.state == Undecided || authorization.state == Unknown ? verdict.value : u32(Undecided);
    changed = true;
  }
  if (changed) notify(&Observer::authorizationsChanged, accountId);
}
