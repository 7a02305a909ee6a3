#include "Broadsoft_Xsi_Blf.h"

#include <utility>

#include "Broadsoft_Xsi_Document.h"

namespace Broadsoft::Xsi {

namespace {

// The lower bound of `key` among `count` entries in the user-id order.
// Bisection only: the order is not transitive, so no standard algorithm
// may rely on it.
template <class IdAt>
orv::i32 lowerBound(orv::i32 count, orv::string_const_ref key, IdAt idAt) {
  orv::i32 first = 0;
  while (count > 0) {
    const orv::i32 half = count / 2;
    if (Blf::compareUserIds(idAt(first + half), key) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

orv::i32 findId(const orv::array<orv::string>& ids, orv::string_const_ref id) {
  const orv::i32 at = lowerBound(ids.size(), id, [&ids](orv::i32 i) { return ids[i].ref(); });
  return at < ids.size() && Blf::compareUserIds(ids[at].ref(), id) == 0 ? at : ids.size();
}

// Inserts the id at its place unless an equal one is there.
void insertId(orv::array<orv::string>& ids, orv::string_const_ref id) {
  const orv::i32 at = lowerBound(ids.size(), id, [&ids](orv::i32 i) { return ids[i].ref(); });
  if (at < ids.size() && Blf::compareUserIds(ids[at].ref(), id) == 0) return;
  ids.insert(at, orv::string(id));
}

void eraseId(orv::array<orv::string>& ids, orv::string_const_ref id) {
  const orv::i32 at = findId(ids, id);
  if (at < ids.size()) ids.erase(at, 1);
}

// Inserts the user at its place unless an equal id is there (the first
// one wins).
void insertUser(orv::array<Blf::User>& users, Blf::User&& user) {
  const orv::i32 at = lowerBound(users.size(), user.userId.ref(), [&users](orv::i32 i) { return users[i].userId.ref(); });
  if (at < users.size() && Blf::compareUserIds(users[at].userId.ref(), user.userId.ref()) == 0) return;
  users.insert(at, std::move(user));
}

// Every child's text under its name; "additionalDetails" is opened, not
// stored.
void readDetails(const orv::xml::tree& element, orv::small_string_map& details) {
  for (const orv::xml::tree* child : element.children) {
    if (child->name.ref() == "additionalDetails") {
      readDetails(*child, details);
    } else {
      details.get_or_add_nocase(child->name.ref()).value = child->data;
    }
  }
}

// Lists differ by count, by id (exact bytes) or by details (names without
// case, values exactly) at some index.
bool sameUsers(const orv::array<Blf::User>& a, const orv::array<Blf::User>& b) {
  if (a.size() != b.size()) return false;
  for (orv::i32 i = 0; i < a.size(); ++i) {
    if (a[i].userId != b[i].userId || !a[i].details.equals_nocase_keys(b[i].details)) return false;
  }
  return true;
}

orv::string_const_ref userPart(orv::string_const_ref id, bool& hasAt) noexcept {
  for (orv::i32 i = id.size(); i-- > 0;) {
    if (id[i] == '@') {
      hasAt = true;
      return id.sub(0, i);
    }
  }
  hasAt = false;
  return id;
}

}  // namespace

orv::i8 Blf::compareUserIds(orv::string_const_ref a, orv::string_const_ref b) noexcept {
  bool aHasAt = false;
  bool bHasAt = false;
  const orv::string_const_ref aUser = userPart(a, aHasAt);
  const orv::string_const_ref bUser = userPart(b, bHasAt);
  return aHasAt && bHasAt ? orv::compare_nocase(a, b) : orv::compare_nocase(aUser, bUser);
}

orv::array<Blf::User> Blf::readUsers(const orv::xml::tree& element) {
  orv::array<User> users;
  users.reserve(element.children.size());
  for (const orv::xml::tree* entry : element.children) {
    if (entry->name.ref() != "userDetails") continue;
    const orv::string_const_ref id = childText(*entry, "userId");
    if (id.empty()) continue;
    User user;
    user.userId = id;
    readDetails(*entry, user.details);
    insertUser(users, std::move(user));
  }
  return users;
}

orv::i32 Blf::findUser(const orv::array<User>& users, orv::string_const_ref id) noexcept {
  const orv::i32 at = lowerBound(users.size(), id, [&users](orv::i32 i) { return users[i].userId.ref(); });
  return at < users.size() && compareUserIds(users[at].userId.ref(), id) == 0 ? at : users.size();
}

orv::string_const_ref Blf::getUserDetail(const User& user, orv::string_const_ref name) noexcept {
  const orv::i32 at = user.details.find_index_nocase(name);
  return at < user.details.size() ? user.details.pair(at).value.ref() : orv::string_const_ref();
}

orv::i32 Blf::findUserByExtension(const orv::array<User>& users, orv::string_const_ref text) noexcept {
  for (orv::i32 i = 0; i < users.size(); ++i) {
    const orv::i32 at = users[i].details.find_index_nocase("extension");
    if (at < users[i].details.size() && orv::string::equals_nocase(users[i].details.pair(at).value.ref(), text)) {
      return i;
    }
  }
  return users.size();
}

orv::xml::tree Blf::listDocument(orv::string_const_ref listUri, const orv::array<User>& users) {
  orv::xml::tree document = xsiDocument("BusyLampField");
  document.attributes.append("xmlns:xsi", kSchemaInstanceNamespace);
  if (!listUri.empty()) document.children.emplace_back("listURI", orv::stable_string(listUri));
  orv::xml::tree& list = document.children.emplace_back("monitoredUserList");
  for (const User& user : users) {
    list.children.emplace_back("userDetails").children.emplace_back("userId", orv::stable_string(user.userId.ref()));
  }
  return document;
}

Blf::Blf(orv::shared_ptr<Hidden::Shared> shared)
    : m_shared(std::move(shared)),
      m_stateNotifier(m_shared->dispatcher()),
      m_availableUsersNotifier(m_shared->dispatcher()),
      m_monitoredUsersNotifier(m_shared->dispatcher()),
      m_refreshNotifier(m_shared->dispatcher()) {}

Blf::~Blf() = default;

void Blf::setState(State next) {
  if (next == m_state) return;
  m_state = next;
  m_stateNotifier.post();
  if (next == failed) {
    m_request.release();
    m_refreshNotifier.cancel();
  }
}

void Blf::send(const char* method, const char* rest, void (Blf::*completion)(orv::auto_ptr<Hidden::Action>),
               orv::array<orv::u8>&& body) {
  auto action = orv::auto_ptr<Hidden::Action>(new Hidden::Action);
  action->request.method = method;
  action->request.path = userPath(m_shared->settings().userName.ref(), rest);
  action->request.body = std::move(body);
  m_request = m_shared->addAction(std::move(action), [this, completion](orv::auto_ptr<Hidden::Action> done) {
    (this->*completion)(std::move(done));
  });
}

void Blf::start() {
  if (m_state != idle) return;
  setState(loading);
  if (m_shared->settings().fetchAvailableUsers) {
    send("GET", "/services/BusyLampField/AvailableUsers", &Blf::onAvailableUsersFetched);
  } else {
    fetchList();
  }
}

void Blf::reset() {
  m_request.release();
  m_refreshNotifier.cancel();
  m_pendingRemovals.clear();
  m_pendingAdditions.clear();
  m_monitoredUsersNotifier.cancel();
  m_monitoredUsers.clear();
  m_listUri.resize(0);
  m_availableUsersNotifier.cancel();
  m_availableUsers.clear();
  m_stateNotifier.cancel();
  m_state = idle;
}

void Blf::fetchList() { send("GET", "/services/BusyLampField", &Blf::onListFetched); }

void Blf::storeList() {
  send("PUT", "/services/BusyLampField", &Blf::onListStored, documentBody(listDocument(m_listUri.ref(), m_monitoredUsers)));
}

void Blf::armRefresh() {
  m_refreshNotifier.set_pending(orv::make_fun_message(ORV_HERE, [this] { fetchList(); }));
}

void Blf::editLists(orv::array<User>& monitored, orv::array<orv::string>& additions,
                    orv::array<orv::string>& removals, orv::string_const_ref id, bool add) {
  if (add) {
    User user;
    user.userId = id;
    insertUser(monitored, std::move(user));
    eraseId(removals, id);
    insertId(additions, id);
  } else {
    const orv::i32 at = findUser(monitored, id);
    if (at < monitored.size()) monitored.erase(at, 1);
    eraseId(additions, id);
    insertId(removals, id);
  }
}

void Blf::addUsers(orv::array_const_ref<orv::string> ids) {
  for (orv::i32 i = ids.size(); i-- > 0;) {
    editLists(m_monitoredUsers, m_pendingAdditions, m_pendingRemovals, ids[i].ref(), true);
    m_monitoredUsersNotifier.post();
    m_refreshNotifier.post();
  }
}

void Blf::removeUsers(orv::array_const_ref<orv::string> ids) {
  for (orv::i32 i = ids.size(); i-- > 0;) {
    editLists(m_monitoredUsers, m_pendingAdditions, m_pendingRemovals, ids[i].ref(), false);
    m_monitoredUsersNotifier.post();
    m_refreshNotifier.post();
  }
}

void Blf::onAvailableUsersFetched(orv::auto_ptr<Hidden::Action> action) {
  m_request.release();
  orv::xml::tree document;
  if (!action->succeeded() || !readDocument(action->response.body, "AvailableUsers", document)) {
    setState(failed);
    return;
  }
  orv::array<User> users = readUsers(document);
  if (!sameUsers(users, m_availableUsers)) {
    m_availableUsers = std::move(users);
    m_availableUsersNotifier.post();
  }
  if (m_shared->settings().fetchAvailableUsers) fetchList();
}

void Blf::onListFetched(orv::auto_ptr<Hidden::Action> action) {
  m_request.release();
  orv::xml::tree document;
  if (!action->succeeded() || !readDocument(action->response.body, "BusyLampField", document)) {
    setState(failed);
    return;
  }
  m_listUri = childText(document, "listURI");
  orv::array<User> fresh = readUsers(document.child("monitoredUserList"));
  for (const orv::string& id : m_pendingRemovals) {
    const orv::i32 at = findUser(fresh, id.ref());
    if (at < fresh.size()) fresh.erase(at, 1);
  }
  for (const orv::string& id : m_pendingAdditions) {
    User user;
    user.userId = id;
    insertUser(fresh, std::move(user));
  }
  if (!sameUsers(fresh, m_monitoredUsers)) {
    m_monitoredUsers = std::move(fresh);
    m_monitoredUsersNotifier.post();
  }
  setState(ready);
  if (!m_pendingAdditions.empty() || !m_pendingRemovals.empty()) {
    m_pendingAdditions.clear();
    m_pendingRemovals.clear();
    storeList();
  } else {
    armRefresh();
  }
}

void Blf::onListStored(orv::auto_ptr<Hidden::Action> action) {
  m_request.release();
  if (!action->succeeded()) {
    setState(failed);
    return;
  }
  // Edits made while the store was in flight, or users added here whose
  // details only the server can supply, need a read.
  bool withoutDetails = false;
  for (const User& user : m_monitoredUsers) withoutDetails |= user.details.empty();
  if (!m_pendingAdditions.empty() || !m_pendingRemovals.empty() || withoutDetails) {
    fetchList();
  } else {
    armRefresh();
  }
}

}  // namespace Broadsoft::Xsi
