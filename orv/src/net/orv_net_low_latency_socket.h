// orv_net_low_latency_socket.h: the non-blocking sockets served by network
// threads: datagram sockets (UDP, ICMP), stream sockets (TCP) and listeners,
// their flag words, result codes, options, traffic counters and the objects
// that live on a network thread.
//
// A socket belongs to a named socket group; each group has one network
// thread that watches its sockets' readiness (orv_net_socket_group.h).
// Reads and writes run on the caller's thread and never block; a read or
// write that would block sets a "would block" bit and asks the thread to
// watch. The owner learns of changes through its flag-change callback,
// which the network thread calls, without any lock held, whenever:
//   - a watched condition came (readable, writable, connected, closed);
//   - the owner asked with request_flags() and the condition already holds;
//   - a failure was recorded (the error bit, once per socket);
//   - the owner asked for a call with post_flags_changed().
// The callback carries no data: the owner reads flags() again. It must not
// block; RTP reads inside it, everyone else moves to its own thread with
// simple_flags_changed (orv_net_simple_flags_changed.h).
//
// Protocol of an owner: make the socket, install the callback with
// flags(callback) (no notification comes before), then read until a read
// answers would_block; a would-block read re-arms the watch, so the next
// datagram produces the next callback. A read that succeeds does not re-arm
// it: stop early and no further callback comes until request_flags().
//
// Sockets report, they do not throw: a failed socket sets the error bit
// (0x40, never cleared) and keeps its failures in an error stack, first an
// "ORV-SOCKET" error when the system's error has one, then the system's
// error ("POSIX", errno) naming the failed call. Only the first failure is
// kept. Destroying a facade closes the socket; no callback runs after the
// destructor returned, except one already running on the network thread.
// Thread: every operation may be called from any thread (each socket has its
//   own lock); callbacks run on the socket's network thread.
// Errors: as above; operations on an empty facade other than errors() and
//   is_null() are precondition failures.
#pragma once

#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_critical_section.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_net_socket_error.h"
#include "orv_optional.h"
#include "orv_types.h"

namespace orv::network::low_latency {

// ---------------------------------------------------------------------------
// Flag words

using datagram_socket_flags = u32;
using stream_socket_flags = u32;

// Bits of the flag word that owners test.
struct socket_flag {
  static constexpr u32 read_would_block = 0x01;      // nothing to read (or accept) yet; set at creation
  static constexpr u32 write_would_block = 0x02;     // a write would block, or a connect is in progress
  static constexpr u32 read_end_closed = 0x04;       // a stream read saw the end of the stream
  static constexpr u32 write_end_closed = 0x08;      // finish_write() succeeded
  static constexpr u32 posted_flags_changed = 0x20;  // post_flags_changed() awaits its callback
  static constexpr u32 error = 0x40;                 // a failure is recorded; see errors()
  static constexpr u32 custom_flags = 0xFFFFFF80;    // 0x02000000 and above: the network thread's bookkeeping
};

// "0x%{08X}" of the word, then ":" and the names of the set bits among
// read_would_block, write_would_block, posted_flags_changed, error and
// custom_flags (any bit of 0xFFFFFF80), separated by ",":
// 0x00000043:read_would_block,write_would_block,error.
string socket_flags_text(u32 flags);

// ---------------------------------------------------------------------------
// Results

struct io_result {
  u32 count = 0;  // bytes; 0 unless the code is no_error
  u32 code = 0;   // datagram_read_error, datagram_write_error or stream_io_error
};

struct endpoints_error {
  enum code : u32 { no_error = 0, general = 1 };
};
struct datagram_read_error {
  enum code : u32 {
    no_error = 0,
    general = 1,
    would_block = 2,
    message_too_long = 3,  // the datagram was larger than the buffer and is lost
  };
};
struct datagram_write_error {
  enum code : u32 {
    no_error = 0,
    general = 1,
    would_block = 2,
    message_too_long = 3,
    network_unreachable = 4,
    host_unreachable = 5,
  };
};
struct stream_io_error {
  enum code : u32 { no_error = 0, general = 1, would_block = 2, end_of_stream = 3 };
};

// "no_error", "general"; other values "!!!".
string_const_ref endpoints_error_name(u32 code) noexcept;
// "no_error", "general", "would_block", "message_too_long".
string_const_ref datagram_read_error_name(u32 code) noexcept;
// ... then "network_unreachable", "host_unreachable".
string_const_ref datagram_write_error_name(u32 code) noexcept;

struct endpoints {
  optional<address> local;
  optional<address> remote;
  u32 code = endpoints_error::no_error;
};

// ---------------------------------------------------------------------------
// Options. Callers' records may carry more; these are the fields read here.

struct datagram_options {
  u32 traffic_class = 0;         // key of the communicator's traffic-class map (its TOS byte)
  u32 protocol = datagram_udp;   // datagram_icmp or datagram_udp; datagram_unspecified is refused
  bool fail_on_error = false;    // a failed read or write also fails the socket
  // The interface index of a link-local IPv6 local address (fe80::/10): the
  // address model has no scope, and such a bind needs one.
  u32 scope_id = 0;
};

struct stream_options {
  u32 traffic_class = 0;
  u32 protocol = stream_tcp;  // only TCP is made
  bool buffered = false;      // not supported: true makes no socket
};

// ---------------------------------------------------------------------------
// Traffic counters: shared tallies that sockets add to after every
// successful read or write (a counter nobody else holds any more is dropped).

struct traffic_counter {
  hidden::critical_section lock;  // guards the fields below
  u64 stream_bytes_received = 0;
  u64 stream_bytes_sent = 0;
  u64 datagram_bytes_received = 0;
  u64 datagram_bytes_sent = 0;
  u64 datagrams_received = 0;
  u64 datagrams_sent = 0;
};

// The argument of a flag-change callback; it carries nothing (read flags()).
struct flags_changed_parameters {};
using flags_callback = callback<void(const flags_changed_parameters&)>;

// ---------------------------------------------------------------------------
// Background objects: objects a component wants built and destroyed on a
// group's network thread, with its dispatcher at hand (construct_object of
// the communicator and of every socket).

struct background_object {
  class holder : noncopyable {
   public:
    virtual ~holder() = default;
    // On the network thread, once, with the group's dispatcher.
    virtual void construct(const shared_ptr<message::dispatcher>& dispatcher) = 0;
    // On the network thread, once, after request_destruction was called.
    virtual void destroy() = 0;

    // Filled in by the group: call it (from any thread) to have destroy()
    // run on the network thread. It keeps the group's thread alive until
    // it is released. Exceptions from construct() and destroy() are logged
    // and swallowed.
    callback<void(holder&)> request_destruction;
  };
};

// ---------------------------------------------------------------------------
// The operations of each socket kind, in slot order. Operations shared by
// all kinds say so once, at the datagram socket.

class datagram_socket_concept : noncopyable {
 public:
  static constexpr const char* null_usage = "Usage of null datagram socket object.";

  virtual ~datagram_socket_concept() = default;
  virtual datagram_socket_flags flags() = 0;
  // Reads one datagram into `buffer`; `sender`, when given, receives its
  // origin. A datagram larger than the buffer is dropped and reported as
  // datagram_read_error::message_too_long, never truncated.
  virtual io_result read(array_ref<u8> buffer, address* sender) = 0;
  // Sends one datagram to `destination`, or to the connected peer when it
  // is null.
  virtual io_result write(array_const_ref<u8> bytes, const address* destination) = 0;
  // Installs the flag-change callback (releasing the previous one), starts
  // the watch of the network thread and returns the flag word.
  virtual datagram_socket_flags flags(flags_callback&& changed) = 0;
  // Asks for a callback once the condition of read_would_block (0x01)
  // and/or write_would_block (0x02) no longer holds; other bits are ignored.
  virtual void request_flags(u32 bits) = 0;
  virtual low_latency::endpoints endpoints() = 0;
  // Appends copies of the recorded failures.
  virtual void errors(error_stack& out) = 0;
  // Fails the socket with these errors (taken over) unless it already
  // failed; one callback follows.
  virtual void fail(error_stack&& failures) = 0;
  // Asks for one callback.
  virtual void post_flags_changed() = 0;
  virtual void construct_object(background_object::holder& object) = 0;
  virtual void add_traffic_counter(const shared_ptr<traffic_counter>& counter) = 0;
  // Removes every entry of that counter.
  virtual void remove_traffic_counter(const shared_ptr<traffic_counter>& counter) = 0;
};

class stream_socket_concept : noncopyable {
 public:
  static constexpr const char* null_usage = "Usage of null stream socket object.";

  virtual ~stream_socket_concept() = default;
  // The platform socket object when `type_id` names it, else null.
  virtual void* query_platform_socket(const u8 (&type_id)[16]) = 0;
  virtual stream_socket_flags flags() = 0;
  // end_of_stream (and read_end_closed) when the peer finished writing.
  virtual io_result read(array_ref<u8> buffer) = 0;
  virtual io_result write(array_const_ref<u8> bytes) = 0;
  // Shuts the sending side down; returns the flags after the attempt.
  virtual stream_socket_flags finish_write() = 0;
  virtual stream_socket_flags flags(flags_callback&& changed) = 0;
  virtual void request_flags(u32 bits) = 0;
  virtual low_latency::endpoints endpoints() = 0;
  virtual void errors(error_stack& out) = 0;
  virtual void fail(error_stack&& failures) = 0;
  virtual void post_flags_changed() = 0;
  virtual void construct_object(background_object::holder& object) = 0;
  virtual void add_traffic_counter(const shared_ptr<traffic_counter>& counter) = 0;
  virtual void remove_traffic_counter(const shared_ptr<traffic_counter>& counter) = 0;
};

namespace detail {

// Appends {GENERIC, 2 "Precondition Violation"} with the note.
void append_null_usage(error_stack& out, string_const_ref note);
[[noreturn]] void throw_null_usage(string_const_ref note);

// What the socket facades share: the one model they own (destroying the
// facade destroys it, which closes the socket) and the operations of every
// socket kind. A facade moves but does not copy; an empty one is legal:
// errors() then appends the null-usage error, every other operation throws
// it as a precondition failure.
template <class Concept>
class socket_facade {
 public:
  socket_facade() noexcept = default;
  explicit socket_facade(auto_ptr<Concept>&& model) noexcept : model_(std::move(model)) {}
  socket_facade(socket_facade&&) noexcept = default;
  socket_facade& operator=(socket_facade&&) noexcept = default;

  bool is_null() const noexcept { return !model_; }
  explicit operator bool() const noexcept { return static_cast<bool>(model_); }

  u32 flags() { return model().flags(); }
  u32 flags(flags_callback&& changed) { return model().flags(std::move(changed)); }
  void errors(error_stack& out) {
    if (model_) {
      model_->errors(out);
    } else {
      append_null_usage(out, Concept::null_usage);
    }
  }
  void fail(error_stack&& failures) { model().fail(std::move(failures)); }
  void post_flags_changed() { model().post_flags_changed(); }
  void construct_object(background_object::holder& object) { model().construct_object(object); }

 protected:
  Concept& model() {
    if (!model_) throw_null_usage(Concept::null_usage);
    return *model_;
  }

 private:
  auto_ptr<Concept> model_;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Datagram sockets

class datagram_socket : public detail::socket_facade<datagram_socket_concept> {
 public:
  using abstract_concept = datagram_socket_concept;
  using socket_facade::socket_facade;

  io_result read(array_ref<u8> buffer, address* sender = nullptr) { return model().read(buffer, sender); }
  io_result write(array_const_ref<u8> bytes, const address* destination = nullptr) {
    return model().write(bytes, destination);
  }
  void request_flags(u32 bits) { model().request_flags(bits); }
  low_latency::endpoints endpoints() { return model().endpoints(); }
  void add_traffic_counter(const shared_ptr<traffic_counter>& counter) { model().add_traffic_counter(counter); }
  void remove_traffic_counter(const shared_ptr<traffic_counter>& counter) { model().remove_traffic_counter(counter); }
};

// ---------------------------------------------------------------------------
// Stream sockets and listeners (made by the stream layer)

class stream_socket : public detail::socket_facade<stream_socket_concept> {
 public:
  class listener;
  using abstract_concept = stream_socket_concept;
  using socket_facade::socket_facade;

  void* query_platform_socket(const u8 (&type_id)[16]) { return model().query_platform_socket(type_id); }
  io_result read(array_ref<u8> buffer) { return model().read(buffer); }
  io_result write(array_const_ref<u8> bytes) { return model().write(bytes); }
  stream_socket_flags finish_write() { return model().finish_write(); }
  void request_flags(u32 bits) { model().request_flags(bits); }
  low_latency::endpoints endpoints() { return model().endpoints(); }
  void add_traffic_counter(const shared_ptr<traffic_counter>& counter) { model().add_traffic_counter(counter); }
  void remove_traffic_counter(const shared_ptr<traffic_counter>& counter) { model().remove_traffic_counter(counter); }
};

struct accept_result {
  stream_socket socket;  // empty unless accepted
  u32 code = stream_io_error::no_error;
};

struct listener_endpoint {
  optional<address> local;
  u32 code = endpoints_error::no_error;
};

class stream_listener_concept : noncopyable {
 public:
  static constexpr const char* null_usage = "Usage of null stream socket object.";

  virtual ~stream_listener_concept() = default;
  virtual stream_socket_flags flags() = 0;
  virtual accept_result accept() = 0;
  virtual stream_socket_flags flags(flags_callback&& changed) = 0;
  // Sets read_would_block: a callback comes when a connection waits.
  virtual void request_accept() = 0;
  virtual listener_endpoint endpoint() = 0;
  virtual void errors(error_stack& out) = 0;
  virtual void fail(error_stack&& failures) = 0;
  virtual void post_flags_changed() = 0;
  virtual void construct_object(background_object::holder& object) = 0;
};

class stream_socket::listener : public detail::socket_facade<stream_listener_concept> {
 public:
  using abstract_concept = stream_listener_concept;
  using socket_facade::socket_facade;

  accept_result accept() { return model().accept(); }
  void request_accept() { model().request_accept(); }
  listener_endpoint endpoint() { return model().endpoint(); }
};

}  // namespace orv::network::low_latency
