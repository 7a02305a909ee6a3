// Broadsoft_Xsi_Blf.h: the subscriber's busy-lamp-field list kept in step
// with the XSI server: the list URI (watched through a SIP dialog-info
// subscription), the monitored users and, when the settings ask for it, the
// users that may be added. Local additions and removals change the list at
// once and are remembered as pending until a read from the server has
// absorbed them, so a read never undoes a local edit; the whole list is
// written back in one PUT and read again after it.
//
// States: idle -> loading (start()) -> ready after a successful list read;
// any failed request -> failed (the request released, the refresh
// disarmed); reset() -> idle from anywhere. A settled exchange arms the
// refresh; an edit posts it, so edits start at most one read.
// Notifications go through four one-shot notifiers (state, available users,
// monitored users, refresh), each posted only on a real change.
//
// User ids are ordered by `compareUserIds`: the parts before the last "@"
// when either id lacks one, the whole ids otherwise, ASCII case ignored,
// bytes as signed values. The order is not transitive ("bob" equals
// "bob@a" and "bob@b", which differ), so lists are kept only by this
// module's own bisection and insertion, never by a standard sort or set:
// the first of two equal ids wins.
//
// Owns: its lists, pending sets, notifiers and the handle of its request.
// Thread: loop-bound: the shared object's dispatcher thread.
// Errors: none thrown but allocation; failures show as state failed.
#pragma once

#include "Broadsoft_Xsi_Shared.h"
#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Broadsoft::Xsi {

class Blf : orv::noncopyable {
 public:
  enum State : orv::u32 { idle = 0, loading = 1, ready = 2, failed = 3 };

  struct User {
    // Every child of "userDetails" ("userId" included) and of its
    // "additionalDetails", by name in first-seen order; names ASCII case
    // insensitive, a later value replacing an earlier one.
    orv::small_string_map details;
    orv::string userId;
  };

  // -1, 0 or 1 (see above).
  static orv::i8 compareUserIds(orv::string_const_ref a, orv::string_const_ref b) noexcept;
  // Reads "userDetails" children of `element` into a list sorted by the
  // user-id order without equal ids (the first one wins); entries without
  // a "userId" text are skipped.
  static orv::array<User> readUsers(const orv::xml::tree& element);
  // Index of the user whose id equals `id` in the user-id order, or the
  // count.
  static orv::i32 findUser(const orv::array<User>& users, orv::string_const_ref id) noexcept;
  // The detail of that name (ASCII case ignored), or the empty text.
  static orv::string_const_ref getUserDetail(const User& user, orv::string_const_ref name) noexcept;
  // Index of the first user whose "extension" equals `text` (ASCII case
  // ignored), or the count.
  static orv::i32 findUserByExtension(const orv::array<User>& users, orv::string_const_ref text) noexcept;
  // The document a store writes.
  static orv::xml::tree listDocument(orv::string_const_ref listUri, const orv::array<User>& users);
  // One local edit of the lists: an addition puts the user (without
  // details) into `monitored` unless an equal id is there, takes the id out
  // of `removals` and records it in `additions`; a removal the other way.
  static void editLists(orv::array<User>& monitored, orv::array<orv::string>& additions,
                        orv::array<orv::string>& removals, orv::string_const_ref id, bool add);

  explicit Blf(orv::shared_ptr<Hidden::Shared> shared);
  ~Blf();

  // Only in idle: loading, then the available users (when the settings ask
  // for them) and the list.
  void start();
  // Back to idle from any state: the request released, every list and
  // pending set emptied, the notifiers cancelled (observers arm them
  // again), no notification.
  void reset();
  void addUsers(orv::array_const_ref<orv::string> ids);
  void removeUsers(orv::array_const_ref<orv::string> ids);
  // Reads the list (also the refresh notifier's message).
  void fetchList();

  State state() const noexcept { return m_state; }
  const orv::string& listUri() const noexcept { return m_listUri; }
  const orv::array<User>& monitoredUsers() const noexcept { return m_monitoredUsers; }
  const orv::array<User>& availableUsers() const noexcept { return m_availableUsers; }
  const orv::array<orv::string>& pendingAdditions() const noexcept { return m_pendingAdditions; }
  const orv::array<orv::string>& pendingRemovals() const noexcept { return m_pendingRemovals; }
  orv::notifier& stateNotifier() noexcept { return m_stateNotifier; }
  orv::notifier& availableUsersNotifier() noexcept { return m_availableUsersNotifier; }
  orv::notifier& monitoredUsersNotifier() noexcept { return m_monitoredUsersNotifier; }

 private:
  void setState(State next);
  void send(const char* method, const char* rest, void (Blf::*completion)(orv::auto_ptr<Hidden::Action>),
            orv::array<orv::u8>&& body = {});
  void storeList();
  void armRefresh();
  void onAvailableUsersFetched(orv::auto_ptr<Hidden::Action> action);
  void onListFetched(orv::auto_ptr<Hidden::Action> action);
  void onListStored(orv::auto_ptr<Hidden::Action> action);

  orv::shared_ptr<Hidden::Shared> m_shared;
  State m_state = idle;
  orv::notifier m_stateNotifier;
  orv::array<User> m_availableUsers;
  orv::notifier m_availableUsersNotifier;
  orv::string m_listUri;
  orv::array<User> m_monitoredUsers;
  orv::notifier m_monitoredUsersNotifier;
  orv::array<orv::string> m_pendingAdditions;
  orv::array<orv::string> m_pendingRemovals;
  orv::notifier m_refreshNotifier;
  orv::handle2 m_request;
};

}  // namespace Broadsoft::Xsi
