// The TCP/TLS channel over a scripted stream connection on virtual time:
// its connection state table (queueing until connected, retry from any
// port, failover, NAT64, IPv6 alternatives, peer close and reset), the
// stream framing with the reader's limits, partial writes, keep-alives,
// the TLS options, the read time budget, and the dead-channel check and
// failed-destination memory of the channel base.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_connection2.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_stream_channel.h"
#include "orv_net_socket_error.h"
#include "orv_sip_error.h"
#include "orv_sip_test_messages.h"
#include "orv_sip_tree.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace orv::network::sip::testing {
namespace {

using testing_support::std_text;

// What the scripted connection was asked and what the test makes it do.
struct stream_script {
  struct attempt {
    address local;
    address remote;
    stream_socket_options options;
  };
  std::vector<attempt> attempts;
  u32 state = connection2::not_connected;
  u32 reason = connection2::disconnected;
  error_stack errors;
  address local = address::parse("192.0.2.50", 40000);
  callback<void()> on_state;
  callback<void(int)> on_read;
  callback<void(int)> on_write;
  std::string written;
  std::deque<std::string> incoming;
  // Bytes one write() takes at most, after which the connection is full
  // until writable(); < 0: all.
  i32 write_limit = -1;
  bool full = false;
  // Virtual milliseconds each read() takes.
  i64 read_cost_ms = 0;
  testing_support::virtual_clock* clock = nullptr;

  // The state change reaches the channel (as the connection's posted
  // notification would).
  void become(u32 next, u32 why = connection2::disconnected, std::initializer_list<i32> codes = {}) {
    state = next;
    reason = why;
    errors = error_stack();
    for (i32 code : codes) errors.add(socket_error::domain(), code, ORV_HERE);
    if (next == connection2::not_connected) {
      on_read = {};
      on_write = {};
    }
    callback<void()> fire = std::move(on_state);
    on_state = {};
    if (fire) fire();
  }
  void deliver(const std::string& bytes) {
    if (!bytes.empty()) incoming.push_back(bytes);
    callback<void(int)> fire = std::move(on_read);
    on_read = {};
    if (fire) fire(0);
  }
  void writable() {
    full = false;
    callback<void(int)> fire = std::move(on_write);
    on_write = {};
    if (fire) fire(0);
  }
};

class scripted_connection final : public layer::stream_connection {
 public:
  explicit scripted_connection(std::shared_ptr<stream_script> script) : script_(std::move(script)) {}
  void connect(const address& local, const address& remote, const stream_socket_options& options) override {
    script_->attempts.push_back({local, remote, options});
    script_->state = connection2::connecting;
  }
  void reset() override {
    script_->state = connection2::not_connected;
    script_->on_state = {};
    script_->on_read = {};
    script_->on_write = {};
  }
  void notify_state_changed(callback<void()> changed) override { script_->on_state = std::move(changed); }
  void notify_can_read(callback<void(int)> ready) override { script_->on_read = std::move(ready); }
  void notify_can_write(callback<void(int)> ready) override { script_->on_write = std::move(ready); }
  i32 read(array_ref<u8> buffer) override {
    if (script_->incoming.empty()) return 0;
    if (script_->clock != nullptr) script_->clock->advance(script_->read_cost_ms);
    std::string& next = script_->incoming.front();
    const i32 count = std::min(buffer.size(), static_cast<i32>(next.size()));
    for (i32 i = 0; i < count; ++i) buffer[i] = static_cast<u8>(next[static_cast<size_t>(i)]);
    next.erase(0, static_cast<size_t>(count));
    if (next.empty()) script_->incoming.pop_front();
    return count;
  }
  i32 write(array_const_ref<u8> bytes) override {
    if (script_->state != connection2::connected || script_->full) return 0;
    const i32 count = script_->write_limit < 0 ? bytes.size() : std::min(bytes.size(), script_->write_limit);
    script_->full = script_->write_limit >= 0;
    script_->written.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(count));
    return count;
  }
  u32 state() const override { return script_->state; }
  u32 end_reason() const override { return script_->reason; }
  i32 tag() const override { return 0; }
  void copy_errors(error_stack& out) const override { out.append(script_->errors.entries()); }
  bool get_local_host(address& local) override {
    local = script_->local;
    return true;
  }
  void set_traffic_callback(callback<void(int, int)>) override {}

 private:
  std::shared_ptr<stream_script> script_;
};

class stream_fake_network final : public sip_network {
 public:
  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  address local_address_for(const address&) override { return address::parse("192.0.2.50", 0); }
  low_latency::datagram_socket open_datagram(const address&) override { return {}; }
  nat64_detector& nat64() override { return detector; }
  auto_ptr<layer::stream_connection> open_stream() override {
    return auto_ptr<layer::stream_connection>(make_auto<scripted_connection>(script));
  }

  std::shared_ptr<stream_script> script = std::make_shared<stream_script>();
  // Its AAAA question never answers: "detecting" until a test installs a
  // prefix.
  nat64_detector detector{nat64_detector::aaaa_query([](auto_ptr<dns::request>&&, nat64_detector::aaaa_answer) {
    struct unanswered final : handle {};
    return auto_ptr<handle>(make_auto<unanswered>());
  })};

 private:
  shared_ptr<orv::message::dispatcher> none_;
};

class SipStreamChannel : public ::testing::Test {
 protected:
  SipStreamChannel() { network_.script->clock = &clock_; }

  // A channel to `destinations` ("ip:port" or "name/ip:port" each, for the
  // SIP domain example.test) over `token`, bound to `local`.
  layer::stream_channel1& open(std::vector<std::string> destinations, const char* token = "tcp",
                               const char* local = "0.0.0.0") {
    channel_.reset();
    transport_ = make_auto<layer::transport2>(network_, hosts_, settings_, "s:");
    transport_->request_received = [this](auto_ptr<xml::tree> m) { delivered_.push_back(std::move(m)); };
    transport_->response_received = [this](auto_ptr<xml::tree> m) { delivered_.push_back(std::move(m)); };
    auto_ptr<layer::target> goal = make_auto<layer::target>();
    for (const std::string& each : destinations) {
      const size_t slash = each.find('/');
      const std::string ip = slash == std::string::npos ? each : each.substr(slash + 1);
      address where = address::parse(testing_support::view_of(ip), 5060);
      if (slash != std::string::npos) where.host_name = testing_support::view_of(each.substr(0, slash));
      where.certificate_name = "example.test";
      goal->destinations.push_back(layer::destination{where, 0, 0, 86400});
    }
    goal->info = make_auto<layer::abstract_transport::error_info>();
    goal->info->transport = token;
    channel_ = make_auto<layer::stream_channel1>(*transport_, std::move(goal),
                                                 layer::stream_channel1::socket_kind_of(token),
                                                 address::parse(local, 0), false);
    return *channel_;
  }

  auto_ptr<xml::tree> request(const std::string& method, const std::string& id) {
    return tree_of(method + " sip:b@example.test SIP/2.0\nVia: SIP/2.0/TCP 192.0.2.50;branch=z9hG4bK" + id +
                   "\nFrom: <sip:a@example.test>;tag=1\nTo: <sip:b@example.test>\nCall-ID: " + id + "\nCSeq: 1 " +
                   method + "\nContent-Length: 0\n\n");
  }
  // Sends `count` OPTIONS ("q1", ...) and connects.
  void send_and_connect(int count = 1) {
    for (int i = 1; i <= count; ++i) channel_->send(request("OPTIONS", "q" + std::to_string(i)));
    script().become(connection2::connected);
  }
  // A new channel over a new connection to 192.0.2.10, connected after
  // one OPTIONS, with nothing delivered yet.
  void reopen_connected() {
    network_.script = std::make_shared<stream_script>();
    delivered_.clear();
    open({"192.0.2.10:5060"});
    send_and_connect();
  }
  stream_script& script() { return *network_.script; }

  // The Call-IDs written, in order.
  std::vector<std::string> written_ids() {
    std::vector<std::string> out;
    const std::string& all = script().written;
    for (size_t at = all.find("Call-ID: "); at != std::string::npos; at = all.find("Call-ID: ", at + 1)) {
      out.push_back(all.substr(at + 9, all.find("\r\n", at) - at - 9));
    }
    return out;
  }
  // The channel's posted failure: the first error's domain name and code,
  // "" while it has not failed.
  std::string failure() {
    const error_stack& errors = channel_->goal().info->error;
    if (errors.empty()) return "";
    std::string out;
    for (const error_stack::entry& each : errors.entries()) {
      out += (out.empty() ? "" : " ") + std::string(each.domain == &error::domain() ? "SIP" : "SOCKET") + ":" +
             std::to_string(each.code);
    }
    return out;
  }
  std::string remote_of(size_t attempt) { return std_text(script().attempts.at(attempt).remote.format()); }

  static std::string response_text(const std::string& id, const std::string& extra = "Content-Length: 0\r\n") {
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 192.0.2.50;branch=z9hG4bK" + id +
           "\r\nFrom: <sip:a@example.test>;tag=1\r\nTo: <sip:b@example.test>;tag=2\r\nCall-ID: " + id +
           "\r\nCSeq: 1 OPTIONS\r\n" + extra + "\r\n";
  }
  std::vector<std::string> delivered_ids() {
    std::vector<std::string> out;
    for (const auto& m : delivered_) out.push_back(std_text(m->child("Headers").child("Call-ID").data));
    return out;
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  stream_fake_network network_;
  layer::remote_host_table hosts_;
  layer::transport_settings settings_;
  auto_ptr<layer::transport2> transport_;
  auto_ptr<layer::stream_channel1> channel_;
  std::vector<auto_ptr<xml::tree>> delivered_;
};

TEST_F(SipStreamChannel, MessagesWaitForTheConnectionAndLeaveInOrder) {
  layer::stream_channel1& channel = open({"192.0.2.10:5060"});
  for (const char* id : {"m1", "m2", "m3"}) channel.send(request("MESSAGE", id));
  ASSERT_EQ(script().attempts.size(), 1u);
  EXPECT_EQ(script().attempts[0].options.security, stream_socket_options::security_plain);
  EXPECT_EQ(remote_of(0), "192.0.2.10:5060");
  EXPECT_EQ(channel.queued(), 3);
  channel.keep_alive_tick(1, 1);  // while connecting: nothing written
  EXPECT_TRUE(script().written.empty());
  script().become(connection2::connected);
  EXPECT_EQ(written_ids(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(std_text(channel.local_address().format()), "192.0.2.50:40000");
  EXPECT_NE(script().written.find("Via: SIP/2.0/TCP 192.0.2.50:40000;branch=z9hG4bKm1;rport"), std::string::npos);
  // Idle and connected: the RFC 5626 double CRLF.
  script().written.clear();
  channel.keep_alive_tick(1, 1);
  EXPECT_EQ(script().written, "\r\n\r\n");
}

// The decisions when a connection attempt ends, one row each.
TEST_F(SipStreamChannel, EndedAttemptsRetryFailOverOrFail) {
  struct row {
    const char* name;
    std::vector<std::string> destinations;
    const char* local;
    u32 reason;
    std::initializer_list<i32> codes;
    // Where the next attempt goes ("" none) and from which local port.
    const char* next_remote;
    u16 next_local_port;
    const char* failure;
    // Whether a destination is remembered as failed.
    bool first_marked_failed;
  };
  const row rows[] = {
      {"address in use: any port", {"192.0.2.10:5060"}, "192.0.2.50:5060", connection2::error,
       {socket_error::address_in_use}, "192.0.2.10:5060", 0, "", false},
      {"cannot connect, no local port: next destination", {"192.0.2.10:5060", "192.0.2.11:5060"}, "0.0.0.0",
       connection2::error, {socket_error::cannot_connect}, "192.0.2.11:5060", 0, "", true},
      {"host unreachable: next destination", {"192.0.2.10:5060", "192.0.2.11:5060"}, "0.0.0.0", connection2::error,
       {socket_error::host_unreachable}, "192.0.2.11:5060", 0, "", true},
      {"cannot connect, nothing left", {"192.0.2.10:5060"}, "0.0.0.0", connection2::error,
       {socket_error::cannot_connect}, "", 0, "SOCKET:4", true},
      {"reset: marked, Transport Disconnected", {"192.0.2.10:5060", "192.0.2.11:5060"}, "0.0.0.0",
       connection2::error, {socket_error::connection_reset}, "", 0, "SOCKET:5 SIP:3", true},
      {"bad certificate: no failover", {"192.0.2.10:5060", "192.0.2.11:5060"}, "0.0.0.0", connection2::error,
       {socket_error::bad_server_certificate}, "", 0, "SOCKET:3", false},
      {"closed by the peer", {"192.0.2.10:5060", "192.0.2.11:5060"}, "0.0.0.0", connection2::disconnected_by_peer,
       {}, "", 0, "SIP:3", true},
      {"closed by us", {"192.0.2.10:5060"}, "0.0.0.0", connection2::disconnected, {}, "", 0, "SIP:3", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    network_.script = std::make_shared<stream_script>();
    hosts_.failed = failed_targets();
    open(r.destinations, "tcp", r.local);
    channel_->send(request("OPTIONS", "o"));
    script().become(connection2::not_connected, r.reason, r.codes);
    clock_.run_for(0);
    if (r.next_remote[0] != 0) {
      ASSERT_EQ(script().attempts.size(), 2u);
      EXPECT_EQ(remote_of(1), r.next_remote);
      EXPECT_EQ(script().attempts[1].local.port, r.next_local_port);
    } else {
      EXPECT_EQ(script().attempts.size(), 1u);
    }
    EXPECT_EQ(failure(), r.failure);
    EXPECT_EQ(hosts_.failed.size() > 0, r.first_marked_failed);
  }
}

// "Cannot Connect" from local port 5060: one retry from any port; failing
// again, the next destination with 5060 restored.
TEST_F(SipStreamChannel, BoundPortRetriesOnceThenFailsOverWithThePortRestored) {
  open({"192.0.2.10:5060", "192.0.2.11:5060"}, "tcp", "192.0.2.50:5060");
  channel_->send(request("OPTIONS", "o"));
  script().become(connection2::not_connected, connection2::error, {socket_error::cannot_connect});
  script().become(connection2::not_connected, connection2::error, {socket_error::cannot_connect});
  ASSERT_EQ(script().attempts.size(), 3u);
  EXPECT_EQ(script().attempts[0].local.port, 5060);
  EXPECT_EQ(script().attempts[1].local.port, 0);
  EXPECT_EQ(remote_of(1), "192.0.2.10:5060");
  EXPECT_EQ(script().attempts[2].local.port, 5060);
  EXPECT_EQ(remote_of(2), "192.0.2.11:5060");
  script().become(connection2::connected);
  EXPECT_EQ(written_ids(), std::vector<std::string>{"o"});
}

TEST_F(SipStreamChannel, UnreachableIpv4WaitsForNat64AndConnectsToTheSynthesizedAddress) {
  settings_.ipv6_enabled = true;
  open({"192.0.2.10:5060"});
  channel_->send(request("OPTIONS", "o"));
  script().become(connection2::not_connected, connection2::error, {socket_error::network_unreachable});
  clock_.run_for(0);
  EXPECT_EQ(script().attempts.size(), 1u);
  EXPECT_EQ(failure(), "");
  ASSERT_TRUE(network_.detector.set_prefix(ipv6_groups{0x64, 0xff9b}, 96));
  clock_.run_for(0);
  ASSERT_EQ(script().attempts.size(), 2u);
  EXPECT_EQ(std_text(script().attempts[1].remote.ip_text()), "64:FF9B:0:0:0:0:C000:20A");
  script().become(connection2::connected);
  EXPECT_EQ(written_ids(), std::vector<std::string>{"o"});
}

// Connected from an IPv6 local address to an IPv4 peer while an IPv6
// destination is left: the channel moves to it.
TEST_F(SipStreamChannel, ConnectedOverIpv6ToAnIpv4PeerMovesToTheIpv6Destination) {
  open({"192.0.2.10:5060", "[2001:db8::10]:5060"});
  channel_->send(request("OPTIONS", "o"));
  script().local = address::parse("[2001:db8::50]", 40000);
  script().become(connection2::connected);
  ASSERT_EQ(script().attempts.size(), 2u);
  EXPECT_EQ(std_text(script().attempts[1].remote.ip_text()), "2001:DB8:0:0:0:0:0:10");
  EXPECT_TRUE(script().written.empty());
  script().become(connection2::connected);
  EXPECT_EQ(written_ids(), std::vector<std::string>{"o"});
}

// A configured local address keeps only the IP part that can reach the
// peer; its port stays.
TEST_F(SipStreamChannel, TheLocalAddressDropsTheIpPartThatCannotReachThePeer) {
  struct row {
    const char* local;
    const char* remote;
    const char* bound;
  };
  const row rows[] = {
      {"[2001:db8::1]:5060", "192.0.2.10:5060", "0.0.0.0:5060"},
      {"192.0.2.50:5070", "[2001:db8::10]:5060", "0.0.0.0:5070"},
      {"192.0.2.50:5070", "192.0.2.10:5060", "192.0.2.50:5070"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.local);
    network_.script = std::make_shared<stream_script>();
    open({r.remote}, "tcp", r.local);
    channel_->send(request("OPTIONS", "o"));
    ASSERT_EQ(script().attempts.size(), 1u);
    const address& bound = script().attempts[0].local;
    EXPECT_EQ(std_text(bound.ip_text("0.0.0.0")) + ":" + std::to_string(bound.port), r.bound);
  }
}

TEST_F(SipStreamChannel, ASendAfterAnErrorEndIsDroppedAfterAPeerCloseItReconnects) {
  open({"192.0.2.10:5060"});
  send_and_connect();
  script().become(connection2::not_connected, connection2::disconnected_by_peer);
  // Before the transport reacts, the failed channel takes nothing more.
  channel_->send(request("OPTIONS", "late"));
  EXPECT_EQ(channel_->queued(), 0);
  EXPECT_EQ(failure(), "SIP:3");
}

TEST_F(SipStreamChannel, TlsPassesTheContextAndChecksTheSipDomainWithOrWithoutSni) {
  settings_.tls_context = make_shared<const tls_options>();
  for (bool without_domain : {false, true}) {
    SCOPED_TRACE(without_domain);
    settings_.connect_without_domain = without_domain;
    network_.script = std::make_shared<stream_script>();
    open({"sip1.example.test/192.0.2.10:5061"}, "tls");
    channel_->send(request("OPTIONS", "o"));
    ASSERT_EQ(script().attempts.size(), 1u);
    const stream_script::attempt& a = script().attempts[0];
    EXPECT_EQ(a.options.security, stream_socket_options::security_tls);
    EXPECT_EQ(a.options.tls_options.get(), settings_.tls_context.get());
    EXPECT_EQ(std_text(a.remote.certificate_name), "example.test");
    EXPECT_EQ(a.options.omit_server_name, without_domain);
  }
}

// The channel writes one message whole before the next, however little
// the connection takes at a time.
TEST_F(SipStreamChannel, PartialWritesFinishEachMessageBeforeTheNext) {
  open({"192.0.2.10:5060"});
  script().write_limit = 100;
  send_and_connect(2);
  EXPECT_EQ(script().written.size(), 100u);
  EXPECT_EQ(channel_->queued(), 1);
  while (script().on_write) script().writable();
  EXPECT_EQ(written_ids(), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(channel_->queued(), 0);
  // Each message intact: two start lines, each followed by its headers.
  EXPECT_EQ(script().written.find("OPTIONS sip:", 1), script().written.find("\r\n\r\n") + 4);
}

// Stream framing cases: what reaches the layer, and whether the channel
// fails (with the reader's "Protocol Violation").
TEST_F(SipStreamChannel, FramingSplitsTheStreamWithinTheReaderLimits) {
  const std::string two = response_text("r1") + "\r\n\r\n" + response_text("r2");
  struct row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> ids;
    const char* failure;
  };
  std::vector<std::string> bytewise;
  for (char c : two) bytewise.push_back(std::string(1, c));
  std::vector<std::string> uneven;
  for (size_t at = 0; at < two.size(); at += 7) uneven.push_back(two.substr(at, 7));
  const row rows[] = {
      {"two messages and a keep-alive in one read", {two}, {"r1", "r2"}, ""},
      {"one byte per read", bytewise, {"r1", "r2"}, ""},
      {"boundaries inside reads", uneven, {"r1", "r2"}, ""},
      // A missing Content-Length means no body: the next message follows.
      {"no Content-Length", {response_text("a", "") + response_text("b")}, {"a", "b"}, ""},
      {"a head without end", {"SIP/2.0 200 OK\r\n" + std::string(70 * 1024, 'x')}, {}, "SIP:1"},
      {"a body over the limit", {response_text("big", "Content-Length: 5000000\r\n")}, {}, "SIP:1"},
      {"a broken Content-Length", {response_text("bad", "Content-Length: 12ab\r\n")}, {}, "SIP:1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reopen_connected();
    for (const std::string& chunk : r.chunks) script().incoming.push_back(chunk);
    script().deliver("");
    clock_.run_for(0);
    EXPECT_EQ(delivered_ids(), r.ids);
    const std::string failed = failure();
    EXPECT_EQ(failed.substr(0, std::string(r.failure).size()), r.failure);
    // A failed channel reads no more.
    EXPECT_EQ(static_cast<bool>(script().on_read), failed.empty());
  }
}

// Relayed messages with a byte the printer refuses (a proxy passes a
// peer's NUL on): each is refused alone, the request answered 400 on the
// connection when that answer prints, and the connection keeps reading.
TEST_F(SipStreamChannel, UnprintableMessagesAreRefusedAloneAndReadingGoesOn) {
  const std::string nul(1, '\0');
  const auto relayed = [](const std::string& method, const std::string& call_id, const std::string& extra) {
    return method + " sip:a@192.0.2.50 SIP/2.0\r\nVia: SIP/2.0/TCP 192.0.2.10;branch=z9hG4bK" + method +
           "\r\nFrom: <sip:c@example.test>;tag=9\r\nTo: <sip:a@example.test>\r\nCall-ID: " + call_id +
           "\r\nCSeq: 2 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
  };
  struct row {
    const char* name;
    std::string bytes;
    const char* answer;  // the status line written back, "" for none
  };
  const row rows[] = {
      {"NUL in Subject", relayed("MESSAGE", "m1", "Subject: a" + nul + "b\r\n"), "SIP/2.0 400 Bad Request"},
      {"NUL in Call-ID", relayed("INVITE", "i" + nul + "1", ""), ""},
      {"lone LF in an unknown header", relayed("INFO", "f1", "X-Note: a\nb\r\n"), "SIP/2.0 400 Bad Request"},
      {"a response", response_text("q1", "Subject: " + nul + "\r\nContent-Length: 0\r\n"), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reopen_connected();
    const size_t sent = script().written.size();
    // The refused message, then a printable one in the same read.
    script().deliver(r.bytes + response_text("q1"));
    clock_.run_for(0);
    EXPECT_EQ(delivered_ids(), (std::vector<std::string>{"q1"}));
    const std::string back = script().written.substr(sent);
    EXPECT_EQ(back.substr(0, back.find("\r\n")), r.answer);
    EXPECT_EQ(failure(), "");
    EXPECT_TRUE(static_cast<bool>(script().on_read));
  }
}

// A read pass yields to the loop once it has taken 50 ms.
TEST_F(SipStreamChannel, AReadPassYieldsAfterFiftyMilliseconds) {
  open({"192.0.2.10:5060"});
  send_and_connect();
  script().read_cost_ms = 30;
  for (const char* id : {"a", "b", "c"}) script().incoming.push_back(response_text(id));
  script().deliver("");
  // Two reads (60 ms) and the pass ends; nothing delivered before the loop runs.
  EXPECT_EQ(script().incoming.size(), 1u);
  clock_.run_for(0);
  EXPECT_EQ(delivered_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(static_cast<bool>(script().on_read));
}

// Two unanswered requests, the first at channel clock 10000 ms: alive at
// 50999 ms, dead at 51000 ms. One request, or data in between, keeps the
// channel alive; an ACK does not count.
TEST_F(SipStreamChannel, DeadChannelCheckAfterFortyOneSilentSeconds) {
  struct row {
    const char* name;
    std::vector<const char*> methods;
    bool data_arrives;
    bool dead;
  };
  const row rows[] = {
      {"two requests", {"OPTIONS", "INFO"}, false, true},
      {"one request and an ACK", {"INVITE", "ACK"}, false, false},
      {"two requests, then data", {"OPTIONS", "INFO"}, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    network_.script = std::make_shared<stream_script>();
    open({"192.0.2.10:5060"});
    channel_->send(request("OPTIONS", "warm"));
    script().become(connection2::connected);
    script().deliver(response_text("warm"));  // answered: nothing outstanding
    clock_.run_for(10000);
    int i = 0;
    for (const char* method : r.methods) channel_->send(request(method, "x" + std::to_string(++i)));
    if (r.data_arrives) script().deliver("\r\n\r\n");
    clock_.advance(40999);
    channel_->keep_alive_tick(1, 100);
    EXPECT_EQ(failure(), "");
    clock_.advance(1);
    channel_->keep_alive_tick(1, 100);
    EXPECT_EQ(failure(), r.dead ? "SIP:2" : "");
  }
}

// Destinations [A, B, C] that all refuse: each is tried once, all are
// remembered as failed for 600 s, and a later channel puts them last.
TEST_F(SipStreamChannel, FailoverTriesEachDestinationOnceAndRemembersFailuresForTenMinutes) {
  const std::vector<std::string> all = {"192.0.2.10:5060", "192.0.2.11:5060", "192.0.2.12:5060"};
  open(all);
  channel_->send(request("OPTIONS", "o"));
  for (int i = 0; i < 3; ++i) script().become(connection2::not_connected, connection2::error, {socket_error::cannot_connect});
  ASSERT_EQ(script().attempts.size(), 3u);
  EXPECT_EQ(remote_of(2), "192.0.2.12:5060");
  EXPECT_EQ(failure(), "SOCKET:4");
  const u64 failed_at = static_cast<u64>(layer::channel::now_ms());
  for (const std::string& each : all) {
    address where = address::parse(testing_support::view_of(each), 5060);
    where.certificate_name = "example.test";
    EXPECT_TRUE(hosts_.failed.failed_recently(where, failed_at + 599999)) << each;
    EXPECT_FALSE(hosts_.failed.failed_recently(where, failed_at + 600000)) << each;
  }
  // A fresh destination goes before the failed ones.
  network_.script = std::make_shared<stream_script>();
  open({"192.0.2.10:5060", "192.0.2.13:5060"});
  EXPECT_EQ(std_text(channel_->remote_address().format()), "192.0.2.13:5060");
  // Ten minutes on, the memory is gone.
  clock_.advance(600000);
  network_.script = std::make_shared<stream_script>();
  open({"192.0.2.10:5060", "192.0.2.13:5060"});
  EXPECT_EQ(std_text(channel_->remote_address().format()), "192.0.2.10:5060");
}

}  // namespace
}  // namespace orv::network::sip::testing
