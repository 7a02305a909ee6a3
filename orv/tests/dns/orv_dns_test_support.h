// orv_dns_test_support.h: fixtures of the DNS tests: a builder of DNS
// messages as bytes, and fake sockets (datagram and stream) with the
// communicator that makes them, so the transport runs without a network.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orv_net_address.h"
#include "orv_net_dns_message.h"
#include "orv_net_dns_transport.h"
#include "orv_net_low_latency_communicator.h"

namespace orv::network::dns::testing {

// Builds a DNS message; names are written uncompressed unless given as raw
// bytes.
class message_builder {
 public:
  struct rr {
    std::string name;
    u16 type;
    std::vector<u8> data;
    u32 ttl = 300;
    u16 klass = 1;
  };

  // A response to a query packet: its id, flags 0x8180, its question.
  static message_builder answer_to(array_const_ref<u8> query);
  message_builder& id(u16 value) { id_ = value; return *this; }
  message_builder& flags(u16 value) { flags_ = value; return *this; }
  message_builder& question(const std::string& name, u16 type, u16 klass = 1);
  message_builder& answer(rr added) { answers_.push_back(std::move(added)); return *this; }
  message_builder& authority(rr added) { authority_.push_back(std::move(added)); return *this; }
  message_builder& additional(rr added) { additional_.push_back(std::move(added)); return *this; }
  std::vector<u8> bytes() const;

  static std::vector<u8> name(const std::string& dotted);
  static std::vector<u8> ipv4(u32 address);
  static std::vector<u8> ipv6(const std::string& text);
  static std::vector<u8> srv(u16 priority, u16 weight, u16 port, const std::string& target);
  static std::vector<u8> naptr(u16 order, u16 preference, const std::string& flags, const std::string& services,
                               const std::string& regexp, const std::string& replacement);

 private:
  u16 id_ = 0;
  u16 flags_ = 0x8180;
  std::vector<u8> question_;
  u16 question_count_ = 0;
  std::vector<rr> answers_, authority_, additional_;
};

inline array_const_ref<u8> view(const std::vector<u8>& bytes) {
  return array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size()));
}

address ipv4_address(const char* text, u16 port);

// A DNS transport that keeps what the client starts; the test plays the
// name servers through complete().
class fake_transport final : public transport {
 public:
  struct started {
    auto_ptr<transaction> running;
    completion done;
  };

  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  void start(auto_ptr<transaction>&& running, completion&& done) override {
    ++running->submissions;
    started_.push_back(started{std::move(running), std::move(done)});
  }
  void tick_now() override {}

  // Hands the i-th started transaction back, answered by `from` with
  // `bytes` (empty: a timeout).
  void complete(std::size_t i, const std::vector<u8>& bytes, const address& from);

  std::vector<started> started_;

 private:
  shared_ptr<orv::message::dispatcher> none_;
};

// The socket calls that the fakes leave without effect.
template <class Concept>
class fake_socket_base : public Concept {
 public:
  void request_flags(u32) override {}
  low_latency::endpoints endpoints() override { return {}; }
  void errors(error_stack&) override {}
  void fail(error_stack&&) override {}
  void post_flags_changed() override {}
  void construct_object(low_latency::background_object::holder&) override {}
  void add_traffic_counter(const shared_ptr<low_latency::traffic_counter>&) override {}
  void remove_traffic_counter(const shared_ptr<low_latency::traffic_counter>&) override {}
};

// A datagram socket that records what is written and hands out what the
// test queues.
class fake_datagram_socket final : public fake_socket_base<low_latency::datagram_socket_concept> {
 public:
  struct datagram {
    std::vector<u8> bytes;
    address peer;
  };
  struct shared {
    std::vector<datagram> sent;      // every write, in order
    std::deque<datagram> incoming;   // read in order
    u32 write_code = low_latency::datagram_write_error::no_error;
    low_latency::flags_callback changed;
    bool open = false;
    int opened = 0;
    // The local endpoint reported once set (none by default).
    optional<address> local;
  };

  explicit fake_datagram_socket(std::shared_ptr<shared> state) : state_(std::move(state)) {
    state_->open = true;
    ++state_->opened;
  }
  ~fake_datagram_socket() override {
    state_->open = false;
    state_->changed = low_latency::flags_callback();
  }

  u32 flags() override;
  low_latency::endpoints endpoints() override {
    low_latency::endpoints ends;
    ends.local = state_->local;
    return ends;
  }
  low_latency::io_result read(array_ref<u8> buffer, address* sender) override;
  low_latency::io_result write(array_const_ref<u8> bytes, const address* destination) override;
  u32 flags(low_latency::flags_callback&& changed) override;

 private:
  std::shared_ptr<shared> state_;
};

// A stream socket whose peer is the test: it sees what was written and
// answers with `reply` once the whole query arrived (or closes).
class fake_stream_socket final : public fake_socket_base<low_latency::stream_socket_concept> {
 public:
  struct shared {
    address remote;
    std::vector<u8> written;
    std::vector<u8> to_read;
    bool close_after_read = false;
    bool fail = false;
    low_latency::flags_callback changed;
  };
  explicit fake_stream_socket(std::shared_ptr<shared> state) : state_(std::move(state)) {}
  ~fake_stream_socket() override { state_->changed = low_latency::flags_callback(); }

  void* query_platform_socket(const u8 (&)[16]) override { return nullptr; }
  u32 flags() override;
  low_latency::io_result read(array_ref<u8> buffer) override;
  low_latency::io_result write(array_const_ref<u8> bytes) override;
  u32 finish_write() override { return 0; }
  u32 flags(low_latency::flags_callback&& changed) override;

 private:
  std::shared_ptr<shared> state_;
};

// Makes fake sockets; each datagram socket it made is kept in `datagrams`
// (in order), each stream socket in `streams`.
class fake_communicator final : public low_latency::communicator {
 public:
  std::vector<std::shared_ptr<fake_datagram_socket::shared>> datagrams;
  std::vector<std::shared_ptr<fake_stream_socket::shared>> streams;
  bool refuse_datagrams = false;
  // Set: datagram sockets report the requested local address with this
  // port as their endpoint (a socket bound by the system).
  u16 datagram_local_port = 0;
  // Prepares the next stream socket (null: none can be made).
  std::function<void(fake_stream_socket::shared&)> prepare_stream;

  low_latency::stream_socket connect_stream(const optional<address>& local, const optional<address>& remote,
                                            const low_latency::stream_options& options, string_const_ref group) override;
  low_latency::stream_socket::listener listen_stream(const optional<address>&, const low_latency::stream_options&,
                                                     string_const_ref) override {
    return {};
  }
  low_latency::datagram_socket connect_datagram(const optional<address>&, const optional<address>&,
                                                const low_latency::datagram_options&, string_const_ref) override {
    return {};
  }
  low_latency::datagram_socket listen_datagram(const optional<address>& local,
                                               const low_latency::datagram_options& options,
                                               string_const_ref group) override;
  void construct_object(low_latency::background_object::holder&, string_const_ref) override {}

  // The open datagram socket that last sent a packet, null when none.
  std::shared_ptr<fake_datagram_socket::shared> sender_of_last();
  // Queues a datagram on `socket` and tells its owner.
  static void deliver(fake_datagram_socket::shared& socket, std::vector<u8> bytes, const address& from);
};

// A peer program the test starts and ends by its process id (SIGTERM, then
// a wait). Its standard output and error are read through one pipe.
class peer_process {
 public:
  peer_process() = default;
  peer_process(const peer_process&) = delete;
  peer_process& operator=(const peer_process&) = delete;
  ~peer_process() { stop(); }

  // Starts `argv[0]` (looked up in PATH) with the arguments; false when it
  // could not be started.
  bool start(const std::vector<std::string>& argv);
  // The first line of its output that holds `text`; "" when none came
  // within `timeout_ms` (real time: the peer is another process).
  std::string wait_for_line(const std::string& text, int timeout_ms);
  void stop();
  int pid() const { return pid_; }
  // Whether the program has ended, with its exit status (-1 when a signal
  // ended it); does not wait.
  bool has_exited(int& exit_code);

 private:
  int pid_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// Whether a program is on PATH.
bool has_program(const std::string& name);
// A port on 127.0.0.1 that was free for UDP and TCP a moment ago.
u16 free_port();

}  // namespace orv::network::dns::testing
