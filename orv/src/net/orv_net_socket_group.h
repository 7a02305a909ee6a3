// orv_net_socket_group.h: socket groups and their network threads.
//
// Every low-latency socket belongs to a named group; each group has one
// network thread that watches the readiness of all its sockets, turns it
// into changes of their flag words and calls their flag-change callbacks,
// and runs the group's message dispatcher and background objects between
// socket events (orv_net_message_dispatcher.h).
//
// A socket's record goes through these lists:
//   created      made by the socket's constructor (owner's thread);
//   to-register  moved there when the owner installs a callback;
//   registered   taken in by the thread, which watches it from then on;
//   pending      any thread asks the thread to look at a record again (a
//                read or write blocked, request_flags, fail,
//                post_flags_changed, closing);
// and is destroyed by the owner's thread when it never got registered, else
// by the thread in two pending passes after the owner closed it (close
// requested -> closing -> closed), so that nothing the thread still holds
// refers to a closed descriptor. No callback starts once close was
// requested, and closing from another thread waits for a callback of the
// socket that is running, so the owner may free what its callback uses as
// soon as the socket is destroyed.
//
// Each turn of the thread's loop: one dispatcher message; a wait (up to the
// dispatcher's time, 0 when work is queued); the socket events that came
// (each may yield one callback); the wake-up lists (objects to destroy, to
// construct, messages from other threads); the records to look at again
// without an event; the stop request; new registrations; the pending pass
// (closing, failures to notify, setting the watch from each record's
// wishes); the removal of closed records.
//
// The wish bits (want read, want write) say what the owner waits for; a
// readiness report clears them and calls back once, and a read or write
// must block again before the next call (the watch is one-shot as the owner
// sees it). The system's watch itself is edge-triggered: each new datagram
// or segment reports once, and a read that blocked on another thread makes
// the pending pass look at the socket afresh, so nothing that arrived while
// no one waited is missed. A socket whose owner asks for a condition that
// already holds (request_flags without a blocked read or write) is looked at
// again on the next turn without waiting, and called back.
//
// A group lives while anything holds its shared state: its manager (in the
// communicator's registry), its sockets, its background objects. A group held
// only by its manager is idle; the registry removes idle groups when
// another group is looked up, which stops their threads.
//
// Owns: the records of its sockets and their descriptors; the thread.
// Thread: the operations on `shared` may be called from any thread; the loop
//   and every callback run on the network thread.
// Errors: a failing wait or wake-up ends the thread as unrecoverable: every
//   registered socket gets {ORV-SOCKET, 0 "General"} and a last callback.
//   Exceptions from callbacks, messages and background objects are logged
//   (Debug) and swallowed.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_critical_section.h"
#include "orv_net_address.h"
#include "orv_net_low_latency_socket.h"
#include "orv_net_message_dispatcher.h"
#include "orv_net_system_socket.h"
#include "orv_optional.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::low_latency::platform {

// The network thread's bits of a record's flag word.
struct thread_flag {
  static constexpr u32 want_write = 0x02000000;           // a write or connect blocked: wait until writable
  static constexpr u32 want_read = 0x04000000;            // a read or accept blocked: wait until readable (set at creation)
  static constexpr u32 registered = 0x08000000;           // watched by the thread
  static constexpr u32 connect_in_progress = 0x10000000;  // a stream connect waits for its result
  static constexpr u32 failure_to_notify = 0x20000000;    // fail() was called; one callback is owed
  static constexpr u32 close_requested = 0x40000000;      // the owner closed the socket
  static constexpr u32 closing = 0x80000000;              // the next pending pass closes the descriptor
};

enum class socket_kind : u8 { datagram, stream, listener };

// One socket as its owner's threads and the network thread share it.
class socket_record : noncopyable {
 public:
  socket_record(win::network::socket_handle handle, socket_kind kind, win::network::socket_family family);
  // Closes the descriptor when it is still open.
  ~socket_record();

  // Fixed at creation (or by the creating thread before the owner sees the
  // socket).
  win::network::socket_handle handle;
  const socket_kind kind;
  const win::network::socket_family family;
  bool fail_on_error = false;
  bool has_ipv4_header = false;  // raw ICMPv4: datagrams start with the IPv4 header
  optional<address> remote;      // the peer given to connect

  hidden::critical_section lock;  // guards the three fields below
  u32 flags = socket_flag::read_would_block | thread_flag::want_read;
  error_stack errors;
  shared_ptr<const flags_callback> callback;

  // Records the first failure of the socket: the "ORV-SOCKET" error of
  // `error_number` when it has one, with `orv_note` as its note, then the
  // system's error with `system_note`. Sets the error bit. Returns false
  // (changing nothing) when the socket already failed. Call under `lock`.
  bool record_failure_locked(i32 error_number, string_const_ref orv_note, string_const_ref system_note,
                             const location& at);

  // Scope identifiers of link-local IPv6 peers, learnt from what they sent,
  // so that answers reach them (the address model has no scope).
  void learn_scope(const address& peer, u32 scope_id);
  u32 scope_of(const address& peer);
  // The socket-address record of a destination in the socket's family.
  sockaddr_storage destination_record(const address& destination);

  // Guarded by `lock` too: the network thread is running this record's
  // callback, and an owner closing the socket waits for it to end.
  bool calling = false;
  bool close_waiting = false;
  // A read or write blocked on a thread other than the network thread: the
  // watch must look at the socket afresh (see the pending pass).
  bool repoll = false;

  // The network thread's own fields.
  u32 armed = 0;           // poll bits the watch is set for
  bool in_poller = false;  // added to the thread's watch
  bool hangup_seen = false;

 private:
  struct scope_entry {
    u16 ipv6[8];
    u32 scope_id;
  };
  hidden::critical_section scope_lock_;  // guards scopes_ and next_scope_
  scope_entry scopes_[8] = {};
  i32 scope_count_ = 0;
  i32 next_scope_ = 0;
};

class socket_group_manager : noncopyable {
 public:
  class shared;
  using message_dispatcher = platform::message_dispatcher;

  // Starts the group's thread.
  socket_group_manager(string_const_ref name, clock* time_source);
  // Drops the manager's reference; the thread stops when the last one goes.
  ~socket_group_manager();

  const string& name() const noexcept { return name_; }
  const shared_ptr<shared>& state() const noexcept { return state_; }
  // Held by nothing but the manager.
  bool is_idle() const noexcept { return state_.use_count() == 1; }

 private:
  string name_;
  shared_ptr<shared> state_;
};

class socket_group_manager::shared : noncopyable {
 public:
  class thread_state;

  explicit shared(clock* time_source);
  // Stops the thread and waits for it (unless called on it; it then ends
  // after its current turn).
  ~shared();

  // A new record, in the created list.
  socket_record* add_created(auto_ptr<socket_record>&& record);
  // Moves a created record to the to-register list (nothing when it moved
  // already).
  void register_socket(socket_record* record);
  // Asks the thread to look at a registered record again.
  void schedule_update(socket_record* record);
  // The owner's close: destroys an unregistered record at once, else marks
  // it and lets the thread close it; returns after the record's running
  // callback, if any, ended (at once when called from that callback).
  void close_socket(socket_record* record);
  // Builds the object on the network thread (at once when called there).
  void construct_object(const shared_ptr<shared>& self, background_object::holder& object);
  bool is_network_thread() const noexcept;

  // The operations every socket kind shares (the slots of the socket
  // interfaces), over one record of this group.
  u32 flags(socket_record& record);
  u32 install_callback(socket_record& record, flags_callback&& changed);
  void request_flags(socket_record& record, u32 bits);
  void errors(socket_record& record, error_stack& out);
  void fail(socket_record& record, error_stack&& failures);
  void post_flags_changed(socket_record& record);

 private:
  shared_ptr<thread_state> thread_;
};

}  // namespace orv::network::low_latency::platform
