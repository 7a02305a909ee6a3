// Presence.h: everything the SDK knows about presence, for all accounts of
// one registrator at once: the account holder's own presence document, the
// resource lists (buddy lists) of every account as one XML store, the
// presence documents of the watched URIs and of URIs nobody watches yet, and
// per account the authorisation state of each watcher, the watcher lists the
// server reported and the last presence-rules document.
//
// Documents enter only through processDocument() and its parsed-form steps
// (PresenceIntake.cpp): PIDF (RFC 3863), watcher information (RFC 3858),
// resource lists (RFC 4826), presence rules (RFC 5025 over RFC 4745) and
// multipart/related RLMI notifications (RFC 4662, RFC 2387). Changes go out
// through Presence::Observer records, in a fixed order, synchronously from
// the operation that causes them, except myPresenceChanged, which always
// comes from a later message of the loop. The static builders
// (PresenceBuilders.cpp) write and inspect the resource-list, RLS-services
// and presence-rules trees of the resource-list storage and its layouts.
//
// Store layout: a root "resource-lists" (with the resource-lists and
// xcap-directory namespace declarations) whose children are the account
// documents, each a "resource-lists" whose "name" is the account id. Lists
// nest to any depth and hold entries and display names. Every element has a
// key attribute ("uri" for "entry", "anchor" for "external", "name"
// otherwise); siblings in the store never share a key (ignoring ASCII case).
// A list (an account document included) may carry "uri", the watch URI of
// everything below it; the top-most one wins.
//
// Invariants (invariantsHold(); the fuzz target checks them after each
// document): a URI is a key of the entities exactly when at least one
// stored "entry" names it, and the entity's paths are exactly those
// entries; no URI is a key of both the entities and the unwatched
// documents; an observer is linked into at most one Presence.
//
// Keys of entities, unwatched documents, rules, authorisations and watcher
// lists, and path components, compare ignoring ASCII case; watcher ids
// compare exactly.
//
// Bad input: documents come from any watched party. A document that does
// not parse, has the wrong root, a bad version or state is dropped before
// the model is touched, silently; the limits of PresenceLimits.h bound what
// a peer can make the model hold, each cut logged once per document.
//
// Owns: the store, the documents, the rules; not the observers.
// Thread: loop-bound (the logic thread's message loop); debug builds check
//   the thread. An observer may detach itself or others, or be destroyed,
//   inside any callback; a document handed in from inside a callback is
//   processed by a message posted at once, after the current one.
// Errors: only allocation failure (`orv::out_of_memory_exception` and the
//   foundation's growth errors); malformed documents are dropped silently.
#pragma once

#include <utility>

#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_mime.h"
#include "orv_pidf.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::mime {
class multipart;
}  // namespace orv::mime

class Presence : orv::noncopyable {
 public:
  using i32 = orv::i32;
  using u32 = orv::u32;

  struct ListEntry {
    // A stored element by key values from the top: the account id, the
    // names of the nested lists, then (for an entry) its uri. Components
    // match key values ignoring ASCII case; the first match is taken.
    class Path : public orv::array<orv::string> {
     public:
      using orv::array<orv::string>::array;
      Path() noexcept = default;

      // The components joined with "/"; empty for the empty path.
      orv::string toString() const;
      // Same length and components equal ignoring ASCII case.
      bool equalsIgnoringCase(const Path& other) const noexcept;
    };

    enum Type : u32 { Entry = 1, List = 2 };

    orv::string id;  // the key value: uri of an entry, name of a list
    orv::string displayName;
    u32 type = Entry;
  };

  // One watched URI.
  struct Entity {
    // The entity's document: empty with the URI as entity until one is
    // received.
    orv::auto_ptr<orv::pidf::presence> presence;
    // Every stored entry that names the URI; never empty.
    orv::array<ListEntry::Path> paths;
  };

  enum AuthorizationState : u32 {
    Undecided = 0,  // no settled verdict: the watcher waits for the user
    Allowed = 1,
    Blocked = 2,
    Unknown = 3,  // never set here; taken as Undecided by a rules document
  };

  struct Authorization {
    orv::string uri;
    orv::string displayName;
    u32 state = Undecided;
  };

  struct WatcherList {
    u32 version = 0;
    // Watcher "id" (exact comparison) -> the "wi:watcher" element as
    // received.
    orv::array_map<orv::stable_string, orv::auto_ptr<orv::xml::tree>> watchers;

    // Applies one "wi:watcher-list" (RFC 3858 section 4.4): a partial
    // update not newer than the stored version is ignored; a full one
    // first drops every watcher; watchers with an "id" and a URI are stored
    // under their id (the first in document order wins), a partial update
    // never removing one. At most PresenceLimits::kWatchersPerList are
    // held; returns how many new watchers that cut.
    u32 apply(u32 documentVersion, bool partial, orv::auto_ptr<orv::xml::tree> element);
  };

  using Authorizations = orv::array_map<orv::string, orv::auto_ptr<Authorization>, orv::nocase_compare_functor>;
  using WatcherLists = orv::array_map<orv::string, orv::auto_ptr<WatcherList>, orv::nocase_compare_functor>;

  // One account's authorisation state.
  struct Rules {
    Authorizations authorizations;  // by watcher URI
    WatcherLists watcherLists;      // by resource URI
    orv::auto_ptr<orv::xml::tree> document;  // the last presence-rules document; null before one

    // The record of the uri, inserted as {uri, uri, Undecided} when missing.
    Authorization& getOrCreateAuthorization(orv::string_const_ref uri);
  };

  // RFC 5025 section 3.2.1 actions.
  enum SubHandling : u32 { Block = 0, Confirm = 10, PoliteBlock = 20, Allow = 30 };

  // What one watcher may see; the presence packages give the flags their
  // meaning, this object sets all of them or none.
  struct Permission {
    u32 subHandling = PoliteBlock;
    bool provideActivities = false;
    bool provideDeviceId = false;
    bool provideMood = false;
    bool provideStatusIcon = false;
    bool provideNote = false;
  };

  // The record through which a party follows one Presence: eleven
  // callbacks (an empty one is skipped), then the links. Callbacks run on
  // every attached observer from the most recently attached to the first.
  struct Observer : orv::noncopyable {
    Observer() noexcept = default;
    // Unlinks the observer without a callback.
    ~Observer();

    // Unlinks the observer from its Presence (if any), links it at the head
    // of `target`'s list (null only detaches), then calls presenceChanged.
    void attach(Presence* target);

    // 1: attached or detached by attach(), or the Presence is going.
    orv::callback<void()> presenceChanged;
    // 2: the own presence changed (from a later message of the loop; any
    // number of changes before it runs give one call).
    orv::callback<void()> myPresenceChanged;
    // 3: an entry was added; uri is its watch URI.
    orv::callback<void(const orv::string& accountId, const orv::string& uri)> watchedUriAdded;
    // 4: a directly watched entry URI is no longer named in that account's
    // document.
    orv::callback<void(const orv::string& accountId, const orv::string& uri)> watchedUriRemoved;
    // 5: the presence document of a watched entity was replaced.
    orv::callback<void(const orv::string& uri)> entityPresenceChanged;
    // 6: authorisation records of the account changed.
    orv::callback<void(const orv::string& accountId)> authorizationsChanged;
    // 7: never called by Presence; observers call it among themselves.
    orv::callback<void(const orv::string& accountId, const orv::string& watcherUri)> watcherChanged;
    // 8: a list or entry was created in the store.
    orv::callback<void(const ListEntry::Path&)> listEntryCreated;
    // 9: the display name of a list or entry is about to change.
    orv::callback<void(const ListEntry::Path&)> listEntryWillChange;
    // 10: that display name has changed.
    orv::callback<void(const ListEntry::Path&)> listEntryChanged;
    // 11: a list or entry and everything below it was removed.
    orv::callback<void(const ListEntry::Path&)> listEntryDeleted;

    // Links, kept by Presence: read them, never write them.
    Presence* presence = nullptr;
    Observer* previous = nullptr;
    Observer* next = nullptr;
  };

  // A stored element found by path: the node, its parent and its index
  // among the parent's children.
  struct NodeRef {
    const orv::xml::tree* node = nullptr;
    const orv::xml::tree* parent = nullptr;
    i32 index = 0;
  };

  // An empty store, no entities, no rules, authorisation off, and the own
  // presence document with one person of id `personId`.
  explicit Presence(orv::string personId);
  // Detaches every observer, head first, calling its presenceChanged (an
  // observer must not reattach then); a pending myPresenceChanged is
  // cancelled.
  ~Presence();

  // ---- Documents (PresenceIntake.cpp) ----

  // A document in text form with its content type: "+xml" subtypes are
  // parsed (an empty body stands for no document), multipart/related
  // bodies whose root is "application/rlmi+xml" are split and each part
  // handled the same way; anything else is ignored. accountId keys the
  // account's document in the store, its Rules and the account arguments
  // of the callbacks.
  void processDocument(orv::string_const_ref accountId, const orv::mime::content_type& type,
                       orv::string_const_ref body);
  // A parsed document (null: none). Only "application" types are read:
  // "pidf+xml", "watcherinfo+xml", "resource-lists+xml" (null removes the
  // account's lists) and "auth-policy+xml".
  void processXmlDocument(orv::string_const_ref accountId, const orv::mime::content_type& type,
                          orv::auto_ptr<orv::xml::tree> tree);
  // A PIDF document built by the caller: replaces the document of its
  // entity (ignoring ASCII case), or is kept among the unwatched ones.
  void processPidfDocument(orv::string_const_ref accountId, orv::auto_ptr<orv::pidf::presence> document);

  // ---- Store queries ----

  // The empty path gives {root, null, 0}; a path that does not resolve
  // gives {null, null, 0}. Only lists are descended.
  NodeRef findListEntryNode(const ListEntry::Path& path) const noexcept;
  // False when the path does not resolve, names the root, or names an
  // element that is neither "entry" nor a list.
  bool getListEntry(const ListEntry::Path& path, ListEntry& out) const;
  // The top-most non-empty "uri" of the elements along the path; empty
  // when none.
  orv::string watchUriOf(const ListEntry::Path& path) const;
  // The watched entity of that URI (ignoring ASCII case), or null. Valid
  // until the next document.
  const Entity* findEntity(orv::string_const_ref uri) const noexcept;

  // ---- Own presence ----

  // Finds or appends the tuple (exact id); basic 0 sets "open", 1
  // "closed", other values leave it; sets the contact (also when empty)
  // and the timestamp (now); then posts myPresenceChanged.
  void setMyStatus(orv::string_const_ref tupleId, u32 basic, orv::string_const_ref contact);
  const orv::pidf::presence& getMyPresence() const noexcept { return m_myPresence; }
  // 0 when the tuple exists and its basic status is exactly "open", else 1.
  u32 getMyBasicStatus(orv::string_const_ref tupleId) const noexcept;
  // The activity codes of the own person active now (sorted, unique).
  void getMyActivities(orv::array<u32>& out) const;
  // The own person's note without language tag, or the empty text.
  void getMyNote(orv::string& out) const;

  // ---- Authorisation ----

  // Off after construction: a presence package then grants every watcher
  // Allow with all flags; the owner that enforces rules turns it on.
  bool isAuthorizationEnabled() const noexcept { return m_authorizationEnabled; }
  void setAuthorizationEnabled(bool enabled) noexcept { m_authorizationEnabled = enabled; }
  // {Allow, all flags} when the account's record holds the watcher as
  // Allowed; otherwise {PoliteBlock, no flags}.
  Permission getPermission(orv::string_const_ref accountId, orv::string_const_ref watcherUri) const noexcept;
  // The account's record, or an empty one (nothing is inserted).
  const Rules& getRules(orv::string_const_ref accountId) const noexcept;
  // The account's record, inserted empty when missing.
  Rules& getOrCreateRules(orv::string_const_ref accountId);

  // ---- Checks and test seams ----

  // The invariants above; false names a fault of this class.
  bool invariantsHold() const;
  // The wall clock of timestamps and activity windows (Unix seconds);
  // empty: the system clock.
  void setClock(orv::callback<i32()> unixNow) { m_unixNow = std::move(unixNow); }

  // ---- Document builders (PresenceBuilders.cpp) ----
  // Each takes the node to fill. The make functions replace the node whole
  // by a new element; makeRuleset renames it and keeps its content.

  static void makeResourceLists(orv::xml::tree& node);
  static void makeResourceListsDocument(orv::xml::tree& node, orv::string_const_ref name);
  static void makeRlsServices(orv::xml::tree& node);
  static void makeService(orv::xml::tree& node, orv::string_const_ref uri);
  static void makePackage(orv::xml::tree& node, orv::string_const_ref text);
  static void makeList(orv::xml::tree& node, orv::string_const_ref name);
  static void makeEntry(orv::xml::tree& node, orv::string_const_ref uri);
  static void makeExternal(orv::xml::tree& node, orv::string_const_ref anchor);
  static void makeRuleset(orv::xml::tree& node);
  static void addResourceListsNamespaces(orv::xml::tree& node);
  static void addRulesNamespaces(orv::xml::tree& node);

  // Rules of a "cp:ruleset": an allow rule ("allow", all attributes
  // provided) or a block rule ("polite-block") with empty conditions for
  // the caller to fill, under a free generated id.
  static orv::xml::tree& addAllowRule(orv::xml::tree& ruleset);
  static orv::xml::tree& addBlockRule(orv::xml::tree& ruleset);
  // The first "cp:rule" whose "id" equals id exactly, appended when none.
  static orv::xml::tree& findOrAddRule(orv::xml::tree& ruleset, orv::string_const_ref id);
  // The first "ocp:entry" whose "anc" equals anc exactly, appended when none.
  static orv::xml::tree& findOrAddExternalEntry(orv::xml::tree& node, orv::string_const_ref anc);
  // prefix + n for the smallest n from 1 that no rule's id takes.
  static orv::string makeUniqueRuleId(orv::string_const_ref prefix, const orv::xml::tree& ruleset);
  // False when a "cp:rule" has that id ignoring ASCII case (no id counts as
  // the empty one).
  static bool isRuleIdFree(const orv::xml::tree& ruleset, orv::string_const_ref id) noexcept;
  // The action of a "pr:sub-handling" text; false for any other text.
  static bool parseSubHandling(const orv::xml::tree& element, SubHandling& out) noexcept;

  // "list-" + n for the smallest n from 1 that isListNameFree accepts.
  static orv::string makeUniqueListName(const orv::xml::tree& parent);
  // The same against the keys of a map sorted ignoring ASCII case.
  template <class K, class V>
  static orv::string makeUniqueListName(const orv::array_map<K, V, orv::nocase_compare_functor>& names) {
    for (u32 n = 1;; ++n) {
      orv::string candidate = listName(n);
      if (names.find(candidate.ref()) == nullptr) return candidate;
    }
  }
  // False for the empty name and for a name that a list or entry child
  // takes ignoring ASCII case.
  static bool isListNameFree(const orv::xml::tree& parent, orv::string_const_ref name) noexcept;
  // The first "package" child whose trimmed text equals name ignoring
  // ASCII case, or the child count.
  static i32 findPackage(const orv::xml::tree& service, orv::string_const_ref name) noexcept;

  // "uri" for "entry", "anchor" for "external", "name" otherwise.
  static orv::string_const_ref keyAttributeOf(const orv::xml::tree& node) noexcept;
  static orv::string_const_ref keyOf(const orv::xml::tree& node) noexcept;
  // "uri" for an entry or a list, the empty name otherwise.
  static orv::string_const_ref uriAttributeOf(const orv::xml::tree& node) noexcept;
  // The first child's text when it is "display-name", else the key value.
  static orv::string_const_ref displayNameOf(const orv::xml::tree& node) noexcept;
  // Stores the name as the first child "display-name" when it is non-empty
  // and differs from the key value; otherwise removes that child.
  static void setDisplayName(orv::xml::tree& node, orv::string_const_ref name);
  static void setKey(orv::xml::tree& node, orv::string_const_ref value);
  // Sets "uri", or removes it when the value is empty.
  static void setUri(orv::xml::tree& node, orv::string_const_ref value);

  static bool isEntry(const orv::xml::tree& node) noexcept;
  // "list" or "resource-lists".
  static bool isList(const orv::xml::tree& node) noexcept;
  static bool isResourceLists(const orv::xml::tree& node) noexcept;
  static bool isOne(const orv::xml::tree& node) noexcept;
  static bool isMany(const orv::xml::tree& node) noexcept;
  static bool isExcept(const orv::xml::tree& node) noexcept;
  // The first "cp:conditions" / "cp:identity" child, or the shared empty
  // node.
  static const orv::xml::tree& conditionsOf(const orv::xml::tree& rule) noexcept;
  static const orv::xml::tree& identityOf(const orv::xml::tree& conditions) noexcept;

 private:
  struct Walk;
  struct Unwatched {
    orv::auto_ptr<orv::pidf::presence> document;
    orv::u64 arrival = 0;  // the oldest goes first when the limit is reached
  };
  class EntityIndex;  // PresenceEntityIndex.h
  using UnwatchedDocuments = orv::array_map<orv::string, Unwatched, orv::nocase_compare_functor>;
  using RulesByAccount = orv::array_map<orv::string, orv::auto_ptr<Rules>, orv::nocase_compare_functor>;
  class DocumentScope;
  class DeferredDocument;

  // Limits that cut a document (PresenceLimits.h), each logged once per
  // document.
  enum Cut : u32 {
    CutUnwatched = 1,
    CutWatchers = 2,
    CutMultipartNesting = 4,
    CutMultipartParts = 8,
    CutListEntries = 16,
  };

  static orv::string listName(u32 n);
  // The forms of the editors above that share the text of a parsed node.
  static const orv::stable_string& sharedKeyOf(const orv::xml::tree& node) noexcept;
  static const orv::stable_string& sharedDisplayNameOf(const orv::xml::tree& node) noexcept;
  static void setDisplayNameShared(orv::xml::tree& node, const orv::stable_string& name);
  static void setKeyShared(orv::xml::tree& node, const orv::stable_string& value);
  static void setUriShared(orv::xml::tree& node, const orv::stable_string& value);

  // Calls one callback of every attached observer, head to tail. Unlinking
  // an observer during the walk advances the walk's cursor past it.
  template <class Signature, class... Args>
  void notify(orv::callback<Signature> Observer::*slot, const Args&... args);
  void link(Observer& observer) noexcept;
  void unlink(Observer& observer) noexcept;

  void notifyMyPresenceChanged();
  i32 unixNow() const;
  void checkThread() const noexcept;

  // Document intake (PresenceIntake.cpp). The public entries defer a
  // document handed in while another is being processed; these do not.
  void dispatch(const orv::string& accountId, const orv::mime::content_type& type, orv::string_const_ref body,
                u32 multipartDepth);
  void processXml(const orv::string& accountId, const orv::mime::content_type& type,
                  orv::auto_ptr<orv::xml::tree> tree);
  void processPidf(orv::auto_ptr<orv::pidf::presence> document);
  void processResourceLists(const orv::string& accountId, orv::auto_ptr<orv::xml::tree> tree);
  void processWatcherInfo(const orv::string& accountId, orv::auto_ptr<orv::xml::tree> tree);
  void processPresenceRules(const orv::string& accountId, orv::auto_ptr<orv::xml::tree> tree);
  void processMultipartParts(const orv::string& accountId, const orv::mime::multipart& body, u32 multipartDepth);
  // The recursive steps of a resource-lists merge. `service` is the watch
  // URI that the enclosing lists give (empty when none), so that no path
  // is looked up again from the root.
  void mergeListEntry(ListEntry::Path& path, orv::xml::tree& cur, orv::xml::tree& inc, bool isNew,
                      const orv::string& service);
  void removeListEntry(ListEntry::Path& path, orv::xml::tree& parent, i32 index, const orv::string& service);
  void releaseEntities(ListEntry::Path& path, const orv::xml::tree& node, const orv::string& service);
  void logCuts() noexcept;

  // Entry registration (the store keeps entities consistent). `service`
  // is watchUriOf(path), computed by the caller that walks the store.
  void registerEntity(const ListEntry::Path& path, const orv::string& service);
  void unregisterEntity(const ListEntry::Path& path, const orv::string& service);

  Observer* m_observers = nullptr;
  Walk* m_walks = nullptr;  // the active walks, innermost first
  orv::string m_personId;
  orv::notifier m_changeNotifier;
  orv::pidf::presence m_myPresence;
  orv::pidf::person* m_myPerson = nullptr;
  bool m_authorizationEnabled = false;
  orv::auto_ptr<EntityIndex> m_entities;
  orv::xml::tree m_store;
  UnwatchedDocuments m_unwatched;
  orv::u64 m_arrivals = 0;
  RulesByAccount m_rules;
  Rules m_defaultRules;
  orv::callback<i32()> m_unixNow;
  u32 m_processing = 0;  // documents being processed (re-entry is deferred)
  u32 m_cuts = 0;        // Cut bits of the current document
  u32 m_thread = 0;
  bool m_dying = false;
};

// ---- The observer walk ----

// One active walk over the observers: the next observer to call. Walks
// nest when a callback attaches an observer (its presenceChanged) or
// hands in work that runs a walk of its own.
struct Presence::Walk {
  Observer* next = nullptr;
  Walk* outer = nullptr;
};

template <class Signature, class... Args>
void Presence::notify(orv::callback<Signature> Observer::*slot, const Args&... args) {
  Walk walk{m_observers, m_walks};
  m_walks = &walk;
  struct Restore {
    Presence& owner;
    Walk& walk;
    ~Restore() { owner.m_walks = walk.outer; }
  } restore{*this, walk};
  while (Observer* observer = walk.next) {
    walk.next = observer->next;
    if (!(observer->*slot)) continue;
    // A copy, so that an observer destroyed by its own callback does not
    // take the running callback with it.
    const orv::callback<Signature> target = observer->*slot;
    target(args...);
  }
}
