// Channels of transport2 over a fake datagram socket (no packet leaves
// the process): queue order and duplicates, would-block writes, the
// outstanding-request count and ACK, Binding requests without traffic
// records, mapped addresses from STUN responses, received/rport on IPv6
// sources, banned hosts, failed destinations ordered last and the NAT64
// branch of the send path.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_net_socket_error.h"
#include "orv_net_stun.h"
#include "orv_sip_error.h"
#include "orv_sip_test_messages.h"
#include "orv_sip_tree.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv::network::sip::testing {
namespace {

using testing_support::std_text;

struct channel_socket_state {
  struct datagram {
    std::string bytes;
    address peer;
  };
  address local = address::parse("192.0.2.50", 5060);
  std::vector<datagram> sent;
  std::deque<datagram> incoming;
  u32 write_code = 0;
  u32 flags = 0;
  u32 requested = 0;  // the bits of the last request_flags()
  error_stack errors;
  low_latency::flags_callback changed;
  address bound;
};

class channel_fake_socket final : public dns::testing::fake_socket_base<low_latency::datagram_socket_concept> {
 public:
  explicit channel_fake_socket(std::shared_ptr<channel_socket_state> state) : state_(std::move(state)) {}
  ~channel_fake_socket() override { state_->changed = low_latency::flags_callback(); }
  u32 flags() override { return state_->flags; }
  void errors(error_stack& out) override { out = state_->errors; }
  void request_flags(u32 bits) override { state_->requested = bits; }
  low_latency::io_result read(array_ref<u8> buffer, address* sender) override {
    if (state_->incoming.empty()) return {0, low_latency::datagram_read_error::would_block};
    const channel_socket_state::datagram next = state_->incoming.front();
    state_->incoming.pop_front();
    for (size_t i = 0; i < next.bytes.size(); ++i) buffer[static_cast<i32>(i)] = static_cast<u8>(next.bytes[i]);
    if (sender != nullptr) *sender = next.peer;
    return {static_cast<u32>(next.bytes.size()), 0};
  }
  low_latency::io_result write(array_const_ref<u8> bytes, const address* destination) override {
    if (state_->write_code != 0) return {0, state_->write_code};
    state_->sent.push_back({std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size())),
                            *destination});
    return {static_cast<u32>(bytes.size()), 0};
  }
  u32 flags(low_latency::flags_callback&& changed) override {
    state_->changed = std::move(changed);
    return 0;
  }
  low_latency::endpoints endpoints() override {
    low_latency::endpoints ends;
    ends.local = state_->local;
    return ends;
  }

 private:
  std::shared_ptr<channel_socket_state> state_;
};

class channel_fake_network final : public sip_network {
 public:
  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  bool is_communication_desired() const override { return true; }
  address local_address_for(const address&) override { return route; }
  low_latency::datagram_socket open_datagram(const address& local) override {
    sockets.push_back(std::make_shared<channel_socket_state>());
    sockets.back()->bound = local;
    // The socket's local endpoint: the bound IP (any port: 5060).
    if (local.ipv4 != 0 || local.has_ipv6()) sockets.back()->local = local;
    if (sockets.back()->local.port == 0) sockets.back()->local.port = 5060;
    return low_latency::datagram_socket(auto_ptr<low_latency::datagram_socket_concept>(
        make_auto<channel_fake_socket>(sockets.back())));
  }
  nat64_detector& nat64() override { return detector; }

  std::vector<std::shared_ptr<channel_socket_state>> sockets;
  // Its AAAA question never answers: it stays "detecting" until a test
  // installs a prefix.
  nat64_detector detector{nat64_detector::aaaa_query([](auto_ptr<dns::request>&&, nat64_detector::aaaa_answer) {
    struct unanswered final : handle {};
    return auto_ptr<handle>(make_auto<unanswered>());
  })};
  // What the route lookup answers; empty: no route at all.
  address route = address::parse("192.0.2.50", 0);

 private:
  shared_ptr<orv::message::dispatcher> none_;
};

class SipTransportChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = make_auto<layer::transport2>(network_, hosts_, settings_, "c:");
    transport_->request_received = [this](auto_ptr<xml::tree> m) { delivered_.push_back(std::move(m)); };
    transport_->response_received = [this](auto_ptr<xml::tree> m) { delivered_.push_back(std::move(m)); };
    transport_->error = [this](auto_ptr<layer::abstract_transport::error_info> e) { errors_.push_back(std::move(e)); };
    transport_->channel_addresses = [this](auto_ptr<layer::abstract_transport::channel_addresses_info> info) {
      const auto& report = static_cast<const layer::channel_addresses_report&>(*info);
      reports_.push_back(std_text(report.mapped.format()));
    };
  }
  // A new transport with the settings as they are now.
  void remake() {
    transport_.reset();
    SetUp();
  }

  struct binding {
    stun::message request;
    address to;
  };
  // The Binding requests written on a socket, in order.
  std::vector<binding> bindings(int socket = 0) {
    std::vector<binding> out;
    for (const auto& d : network_.sockets[static_cast<size_t>(socket)]->sent) {
      const u8* bytes = reinterpret_cast<const u8*>(d.bytes.data());
      binding seen;
      array<u8> integrity;
      if (stun::is_message(bytes, static_cast<i32>(d.bytes.size())) &&
          stun::parse_message(seen.request, integrity, bytes, static_cast<i32>(d.bytes.size()))) {
        seen.to = d.peer;
        out.push_back(std::move(seen));
      }
    }
    return out;
  }
  // Where the Binding requests from index `from` on went, as "a.b.c.d:p ...".
  std::string binding_targets(size_t from = 0, int socket = 0) {
    std::string out;
    const std::vector<binding> all = bindings(socket);
    for (size_t i = from; i < all.size(); ++i) out += (out.empty() ? "" : " ") + std_text(all[i].to.format());
    return out;
  }
  enum class mapped_form { xor_only, plain_only, both };
  // `from` answers `request` with a success response carrying `mapped`
  // (in the form asked; with both, MAPPED-ADDRESS holds another address),
  // and CHANGED-ADDRESS when given.
  void answer_binding(const binding& request, const address& from, const address& mapped,
                      const address* changed = nullptr, mapped_form form = mapped_form::xor_only, int socket = 0) {
    stun::message answer = request.request;
    answer.type_class = stun::message_class::success;
    answer.attributes.clear();
    if (form == mapped_form::plain_only) {
      stun::set_address(answer.attributes, stun::attribute_type::mapped_address, mapped);
    } else {
      if (form == mapped_form::both) {
        stun::set_address(answer.attributes, stun::attribute_type::mapped_address, address::parse("198.51.100.99", 1));
      }
      address encoded = mapped;
      stun::xor_mapped_address(encoded, answer.cookie_and_id);
      stun::set_address(answer.attributes, stun::attribute_type::xor_mapped_address, encoded);
    }
    if (changed != nullptr) stun::set_address(answer.attributes, stun::attribute_type::changed_address, *changed);
    array<u8> wire;
    stun::write_message(answer, wire, true);
    network_.sockets[static_cast<size_t>(socket)]->incoming.push_back(
        {std::string(reinterpret_cast<const char*>(wire.data()), static_cast<size_t>(wire.size())), from});
    notify(socket);
  }
  layer::udp_channel2& udp(int index = 0) { return static_cast<layer::udp_channel2&>(transport_->channel_at(index)); }

  auto_ptr<xml::tree> message(const std::string& first_line, const std::string& host, const std::string& extra = {}) {
    const std::string method = first_line.substr(0, first_line.find(' '));
    auto_ptr<xml::tree> made = tree_of(first_line + "\nVia: SIP/2.0/UDP 192.0.2.50;branch=z9hG4bK" + extra + "\n" +
                                       "From: <sip:a@x>;tag=1\nTo: <sip:b@x>\nCall-ID: q" + extra + "\nCSeq: 1 " +
                                       method + "\nContent-Length: 0\n\n");
    set(*made, "host", host);
    set(*made, "port", "5060");
    set(*made, "transport", "udp");
    return made;
  }
  static void set(xml::tree& node, const char* key, const std::string& value) {
    stable_string held{testing_support::view_of(value)};
    node.attributes.set(key, held);
  }
  // The socket's next notification.
  void notify(int socket = 0) {
    low_latency::flags_callback copy = network_.sockets[static_cast<size_t>(socket)]->changed;
    if (copy) copy(low_latency::flags_changed_parameters{});
    clock_.run_for(0);
  }
  std::vector<std::string> sent_call_ids(int socket = 0) {
    std::vector<std::string> out;
    for (const auto& d : network_.sockets[static_cast<size_t>(socket)]->sent) {
      const size_t at = d.bytes.find("Call-ID: ");
      if (at != std::string::npos) out.push_back(d.bytes.substr(at + 9, d.bytes.find("\r\n", at) - at - 9));
    }
    return out;
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  channel_fake_network network_;
  layer::remote_host_table hosts_;
  layer::transport_settings settings_;
  auto_ptr<layer::transport2> transport_;
  std::vector<auto_ptr<xml::tree>> delivered_;
  std::vector<auto_ptr<layer::abstract_transport::error_info>> errors_;
  // The mapped address of each address report ("(unspecified)" when none).
  std::vector<std::string> reports_;
};

TEST_F(SipTransportChannel, QueueKeepsOrderDropsDuplicatesAndWaitsOutWouldBlock) {
  transport_->send(message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "1"));
  transport_->send(message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "2"));
  transport_->send(message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "2"));  // equal: dropped
  transport_->send(message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "3"));
  ASSERT_EQ(network_.sockets.size(), 1u);
  EXPECT_EQ(transport_->channel_at(0).queued(), 3);
  network_.sockets[0]->write_code = low_latency::datagram_write_error::would_block;
  clock_.run_for(0);  // socket running; the first write would block
  EXPECT_EQ(transport_->channel_at(0).queued(), 3);
  EXPECT_TRUE(network_.sockets[0]->sent.empty());
  network_.sockets[0]->write_code = 0;
  notify();
  EXPECT_EQ(sent_call_ids(), (std::vector<std::string>{"q1", "q2", "q3"}));
  EXPECT_EQ(transport_->channel_at(0).queued(), 0);
  // Sent again after it left: queued and sent again.
  transport_->send(message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "1"));
  EXPECT_EQ(sent_call_ids().size(), 4u);
}

TEST_F(SipTransportChannel, QueueBytesAreCappedAtOneMebibyte) {
  const std::string body(300 * 1024, 'b');
  for (int i = 0; i < 3; ++i) {
    auto_ptr<xml::tree> big = message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", std::to_string(i));
    child(*big, interned_names::get().body).data = stable_string(testing_support::view_of(body));
    transport_->send(std::move(big));
  }
  EXPECT_EQ(transport_->channel_at(0).queued(), 3);
  EXPECT_TRUE(errors_.empty());
  auto_ptr<xml::tree> fourth = message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "4");
  child(*fourth, interned_names::get().body).data = stable_string(testing_support::view_of(body));
  transport_->send(std::move(fourth));
  clock_.run_for(0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0]->error[0].code, error::transport_disconnected);
  EXPECT_EQ(transport_->channel_count(), 0);
  EXPECT_TRUE(network_.sockets[0]->sent.empty());
}

TEST_F(SipTransportChannel, OutstandingRequestsCountNonAckRequestsUntilDataArrives) {
  transport_->send(message("INVITE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "i"));
  clock_.run_for(0);
  layer::channel& channel = transport_->channel_at(0);
  EXPECT_EQ(channel.outstanding_requests(), 1u);
  transport_->send(message("ACK sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "a"));
  EXPECT_EQ(channel.outstanding_requests(), 1u);
  auto_ptr<xml::tree> response;
  make_response(response, "200", "OK", *message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "o"));
  set(*response, "host", "192.0.2.1");
  transport_->send(std::move(response));
  EXPECT_EQ(channel.outstanding_requests(), 1u);
  EXPECT_EQ(network_.sockets[0]->sent.size(), 3u);
  network_.sockets[0]->incoming.push_back({"\r\n\r\n", address::parse("192.0.2.1", 5060)});
  notify();
  EXPECT_EQ(channel.outstanding_requests(), 0u);
}

TEST_F(SipTransportChannel, KeepAliveBindingsCarryNoTrafficRecordAndStunResponsesSetTheMappedAddress) {
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "o"));
  clock_.run_for(0);
  testing_support::incident_log log(orv::incident::request_only_severity);
  auto& channel = static_cast<layer::udp_channel2&>(transport_->channel_at(0));
  channel.keep_alive_tick(1, 3);
  channel.keep_alive_tick(1, 3);
  EXPECT_EQ(network_.sockets[0]->sent.size(), 1u);
  channel.keep_alive_tick(1, 3);
  ASSERT_EQ(network_.sockets[0]->sent.size(), 2u);
  const std::string binding = network_.sockets[0]->sent[1].bytes;
  EXPECT_TRUE(stun::is_message(reinterpret_cast<const u8*>(binding.data()), static_cast<i32>(binding.size())));
  log.deliver();
  for (const auto& e : log.entries) EXPECT_NE(e->severity, orv::incident::request_only_severity);

  // The peer answers with our mapped address (RFC 5389 XOR-MAPPED-ADDRESS).
  answer_binding(bindings().back(), address::parse("192.0.2.1", 5060), address::parse("203.0.113.7", 40000));
  EXPECT_EQ(std_text(channel.reflexive_address().format()), "203.0.113.7:40000");

  // A response whose Via has received but an empty rport gets both from
  // the mapped address.
  network_.sockets[0]->incoming.push_back(
      {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.50;branch=z9hG4bKo;received=1.1.1.1;rport\r\n"
       "From: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\nCall-ID: qo\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       address::parse("192.0.2.1", 5060)});
  notify();
  ASSERT_EQ(delivered_.size(), 1u);
  const interned_names& n = interned_names::get();
  const xml::tree& params = delivered_[0]->children.find_path3(n.headers, n.via_list, n.via)->child(n.params);
  EXPECT_EQ(std_text(params.attributes.get("received")), "203.0.113.7");
  EXPECT_EQ(std_text(params.attributes.get("rport")), "40000");
}

TEST_F(SipTransportChannel, ReceiveRulesForIpv6SourcesBansAndForeignHosts) {
  transport_->send(message("OPTIONS sip:b@[2001:db8::1]:5070 SIP/2.0", "[2001:db8::1]", "o"));
  clock_.run_for(0);
  const address source = address::parse("[2001:db8::1]", 5070);
  const std::string request = "INFO sip:a@x SIP/2.0\r\nVia: SIP/2.0/UDP h.example;branch=z9hG4bKv6\r\n"
                              "From: <sip:b@x>;tag=1\r\nTo: <sip:a@x>\r\nCall-ID: v6\r\nCSeq: 1 INFO\r\n"
                              "Record-Route: <sip:[2001:db8::1];lr>\r\nContent-Length: 0\r\n\r\n";
  network_.sockets[0]->incoming.push_back({request, source});
  // From another host: dropped (accept_any_source is off).
  network_.sockets[0]->incoming.push_back({request, address::parse("192.0.2.99", 5060)});
  notify();
  ASSERT_EQ(delivered_.size(), 1u);
  const interned_names& n = interned_names::get();
  const xml::tree& in = *delivered_[0];
  EXPECT_EQ(std_text(in.attributes.get("host")), "[2001:DB8:0:0:0:0:0:1]");
  const xml::tree& params = in.children.find_path3(n.headers, n.via_list, n.via)->child(n.params);
  EXPECT_EQ(std_text(params.attributes.get("received")), "2001:DB8:0:0:0:0:0:1");

  // Banned for 1,500 ms more: dropped, "2 seconds" left.
  testing_support::incident_log log;
  layer::remote_host* host = hosts_.find(source);
  ASSERT_NE(host, nullptr);
  host->banned_until_ms = layer::channel::now_ms() + 1500;
  host->ban_reason = "test";
  network_.sockets[0]->incoming.push_back({request, source});
  notify();
  EXPECT_EQ(delivered_.size(), 1u);
  log.deliver();
  const auto banned = log.with_message("Ignoring message from a banned remote address.");
  ASSERT_EQ(banned.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*banned[0], "Ban Expires In"), "2 seconds");
}

TEST_F(SipTransportChannel, Nat64LiteralsReuseTheTranslatedChannel) {
  const ipv6_groups prefix = {0x2001, 0xdb8, 0x64};
  ASSERT_TRUE(network_.detector.set_prefix(prefix, 96));
  // A channel known under the synthesized address of 192.0.2.1.
  transport_->send(message("OPTIONS sip:b@x SIP/2.0", "[2001:db8:64::c000:201]", "a"));
  EXPECT_EQ(transport_->channel_count(), 1);
  // The IPv4 form goes over it.
  transport_->send(message("OPTIONS sip:b@x SIP/2.0", "192.0.2.1", "b"));
  EXPECT_EQ(transport_->channel_count(), 1);
  EXPECT_EQ(transport_->channel_at(0).queued(), 2);
  // Without a known prefix the IPv4 literal gets a channel of its own, and
  // the well-known form 64:ff9b::/96 is taken back to IPv4.
  network_.detector.reset();
  transport_->send(message("OPTIONS sip:b@x SIP/2.0", "192.0.2.1", "c"));
  transport_->send(message("OPTIONS sip:b@x SIP/2.0", "64:ff9b::c000:201", "d"));
  EXPECT_EQ(transport_->channel_count(), 2);
  EXPECT_EQ(transport_->channel_at(1).queued(), 2);
}

TEST_F(SipTransportChannel, PreparationCompletesOnlyWhatIsMissing) {
  struct row {
    const char* token;
    const char* message;
    const char* expect;  // must appear in the printed text
    const char* absent;  // must not appear ("" for none)
  };
  const row rows[] = {
      {"udp", "INVITE sip:b@x SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5070;rport=4;branch=z9hG4bKa\nMax-Forwards: 10\n",
       "Via: SIP/2.0/UDP 192.0.2.1:5070;rport;branch=z9hG4bKa", "Max-Forwards: 10"},
      {"tcp", "INVITE sip:b@x SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bKa\n", "Via: SIP/2.0/TCP 192.0.2.1:5070",
       ""},
      {"tls", "OPTIONS sip:b@x SIP/2.0\nContact: <tel:+123>\n", "Contact: <tel:+123;transport=tcp>", ""},
      {"tls+sip:", "OPTIONS sip:b@x SIP/2.0\nContact: <sip:me@h.example>\n", "Contact: <sip:me@h.example:5062;transport=tls>",
       ""},
      {"udp", "SIP/2.0 302 Moved\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKa\nContact: <sip:me@h.example>\n",
       "Contact: <sip:me@h.example>", "rport"},
  };
  const address local = address::parse("192.0.2.50", 5062);
  for (const row& r : rows) {
    auto_ptr<layer::target> goal = make_auto<layer::target>();
    goal->destinations.push_back(layer::destination{address::parse("192.0.2.1", 5060), 0, 0, 86400});
    goal->info = make_auto<layer::abstract_transport::error_info>();
    goal->info->transport.assign(r.token);
    layer::udp_channel2 channel(*transport_, network_, std::move(goal), address(), false);
    auto_ptr<xml::tree> m = tree_of(std::string(r.message) + "From: <sip:a@x>;tag=1\nTo: <sip:b@x>\nCall-ID: p\n" +
                                    "CSeq: 1 " + (r.message[0] == 'S' ? "INVITE" : "OPTIONS") + "\nContent-Length: 0\n\n");
    const std::string text = std_text(channel.prepare_message(*m, local));
    EXPECT_NE(text.find(r.expect), std::string::npos) << r.token << "\n" << text;
    if (*r.absent != 0) {
      EXPECT_EQ(text.find(r.absent), std::string::npos) << r.token << "\n" << text;
    }
  }
}

// A datagram whose message holds a byte the printer refuses reaches no
// user: a request is answered 400 when that answer prints (the field is not
// one it copies), anything else is dropped; the channel goes on reading and
// sending.
TEST_F(SipTransportChannel, UnprintableMessagesAreAnsweredOrDroppedAndTheChannelGoesOn) {
  const std::string nul(1, '\0');
  const auto datagram = [](const std::string& start, const std::string& method, const std::string& call_id,
                           const std::string& extra) {
    return start + "\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKu\r\nFrom: <sip:b@x>;tag=1\r\nTo: <sip:a@x>\r\n" +
           "Call-ID: " + call_id + "\r\nCSeq: 1 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
  };
  struct row {
    const char* name;
    std::string bytes;
    const char* answer;  // the status line sent back, "" for none
  };
  const row rows[] = {
      {"NUL in an INVITE's Call-ID", datagram("INVITE sip:a@x SIP/2.0", "INVITE", "c" + nul + "d", ""), ""},
      {"NUL in an INVITE's Subject", datagram("INVITE sip:a@x SIP/2.0", "INVITE", "s1", "Subject: a" + nul + "b\r\n"),
       "SIP/2.0 400 Bad Request"},
      {"lone LF in an unknown header", datagram("MESSAGE sip:a@x SIP/2.0", "MESSAGE", "s2", "X-Note: a\nb\r\n"),
       "SIP/2.0 400 Bad Request"},
      {"lone CR in a Call-ID", datagram("OPTIONS sip:a@x SIP/2.0", "OPTIONS", "c\rd", ""), ""},
      {"an ACK is never answered", datagram("ACK sip:a@x SIP/2.0", "ACK", "s3", "Subject: " + nul + "\r\n"), ""},
      {"a response is discarded", datagram("SIP/2.0 200 OK", "OPTIONS", "s4", "Subject: " + nul + "\r\n"), ""},
  };
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "first"));
  clock_.run_for(0);
  const address peer = address::parse("192.0.2.1", 5060);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    delivered_.clear();
    network_.sockets[0]->sent.clear();
    network_.sockets[0]->incoming.push_back({r.bytes, peer});
    network_.sockets[0]->incoming.push_back(
        {datagram("INFO sip:a@x SIP/2.0", "INFO", "next", ""), peer});
    notify();
    std::vector<std::string> answers;
    for (const auto& d : network_.sockets[0]->sent) answers.push_back(d.bytes.substr(0, d.bytes.find("\r\n")));
    EXPECT_EQ(answers, *r.answer == 0 ? std::vector<std::string>{} : std::vector<std::string>{r.answer});
    if (!network_.sockets[0]->sent.empty()) {
      EXPECT_EQ(std_text(network_.sockets[0]->sent[0].peer.format()), "192.0.2.1:5060");
    }
    // Only the next, printable request reaches the layer.
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(std_text(delivered_[0]->child("Headers").child("Call-ID").data), "next");
  }
  EXPECT_EQ(transport_->channel_count(), 1);
  EXPECT_TRUE(errors_.empty());
}

// A message the printer refuses (a user's Subject with a line break) is
// dropped alone with a Warning; the queue behind it leaves.
TEST_F(SipTransportChannel, SendPathDropsOnlyTheMessageThePrinterRefuses) {
  testing_support::incident_log log(orv::incident::warning_severity);
  auto_ptr<xml::tree> injected = message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "1");
  child(child(*injected, interned_names::get().headers), stable_string("Subject")).data =
      stable_string("hello\r\nX-Injected: 1");
  transport_->send(std::move(injected));
  transport_->send(message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "2"));
  clock_.run_for(0);
  EXPECT_EQ(sent_call_ids(), (std::vector<std::string>{"q2"}));
  EXPECT_EQ(transport_->channel_at(0).queued(), 0);
  // Sent on a running channel, the same happens at once.
  auto_ptr<xml::tree> again = message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "3");
  child(child(*again, interned_names::get().headers), stable_string("Subject")).data = stable_string("a\nb");
  transport_->send(std::move(again));
  transport_->send(message("MESSAGE sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "4"));
  EXPECT_EQ(sent_call_ids(), (std::vector<std::string>{"q2", "q4"}));
  for (const auto& d : network_.sockets[0]->sent) EXPECT_EQ(d.bytes.find("X-Injected"), std::string::npos);
  EXPECT_EQ(transport_->channel_count(), 1);
  EXPECT_TRUE(errors_.empty());
  log.deliver();
  EXPECT_EQ(log.with_message("Dropping a message the printer refuses.").size(), 2u);
}

TEST_F(SipTransportChannel, DatagramsGoToTheMessagesOwnAddressElseTheRemote) {
  auto_ptr<layer::target> goal = make_auto<layer::target>();
  goal->destinations.push_back(layer::destination{address::parse("192.0.2.1", 5060), 0, 0, 86400});
  goal->info = make_auto<layer::abstract_transport::error_info>();
  goal->info->transport.assign("udp");
  layer::udp_channel2 channel(*transport_, network_, std::move(goal), address(), false);
  auto_ptr<xml::tree> request = message("OPTIONS sip:b@x SIP/2.0", "192.0.2.1", "d");
  auto_ptr<xml::tree> response;
  make_response(response, "200", "OK", *request);
  set(*response, "host", "[2001:db8::5]");
  set(*response, "port", "5080");
  EXPECT_EQ(std_text(channel.make_datagram(*response).to.format()), "[2001:DB8:0:0:0:0:0:5]:5080");
  set(*response, "host", "");
  set(*response, "port", "");
  EXPECT_EQ(std_text(channel.make_datagram(*response).to.format()), "192.0.2.1:5060");
}

TEST_F(SipTransportChannel, HostNamesWaitAndDuplicatesAreDroppedThere) {
  transport_->send(message("OPTIONS sip:b@pbx.example SIP/2.0", "pbx.example", "n"));
  transport_->send(message("OPTIONS sip:b@pbx.example SIP/2.0", "pbx.example", "n"));
  transport_->send(message("OPTIONS sip:b@pbx.example SIP/2.0", "pbx.example", "m"));
  EXPECT_EQ(transport_->channel_count(), 0);
  EXPECT_EQ(transport_->waiting_for_names(), 2);
  EXPECT_TRUE(network_.sockets.empty());
}

TEST_F(SipTransportChannel, RecentlyFailedDestinationsGoLastOldestFailureFirst) {
  const i64 now = layer::channel::now_ms() + 20 * 60000;
  clock_.advance(20 * 60000);
  auto_ptr<layer::target> goal = make_auto<layer::target>();
  const char* texts[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"};
  const i64 failed_ago[] = {60000, -1, 540000, 300000, 660000};  // -1: never
  for (int i = 0; i < 5; ++i) {
    const address a = address::parse(texts[i], 5060);
    goal->destinations.push_back(layer::destination{a, 0, 0, 86400});
    if (failed_ago[i] >= 0) hosts_.failed.record(a, static_cast<u64>(now - failed_ago[i]));
  }
  goal->info = make_auto<layer::abstract_transport::error_info>();
  goal->info->transport.assign("udp");
  layer::udp_channel2 channel(*transport_, network_, std::move(goal), address(), false);
  std::string order;
  for (const layer::destination& d : channel.goal().destinations) order += std_text(d.where.ip_text()) + " ";
  EXPECT_EQ(order, "192.0.2.2 192.0.2.5 192.0.2.3 192.0.2.4 192.0.2.1 ");
}


// The addresses of the mapped-address tests.
const char* const channel_test_sip_server = "192.0.2.1:5060";
const char* const channel_test_stun_server = "198.51.100.1:3478";
const char* const channel_test_changed_server = "198.51.100.2:3479";

address channel_test_address(const char* text) { return address::parse(text, 0); }

TEST_F(SipTransportChannel, StartupProbeHoldsSipUntilTheSipServerAnswersOrFourTicksPassed) {
  // No STUN server: nothing probes, the message leaves as the socket runs.
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "a"));
  clock_.run_for(0);
  EXPECT_EQ(sent_call_ids(), std::vector<std::string>{"qa"});
  EXPECT_TRUE(bindings().empty());

  // A STUN server nobody answers: ticks at 0, 200, 400 and 600 ms ask the
  // SIP server and the STUN server, each under an id of its own; the fifth
  // tick at 800 ms ends the probe and lets the message go.
  settings_.stun_server = channel_test_address(channel_test_stun_server);
  remake();
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "b"));
  clock_.run_for(0);
  // A held queue asks for no writability: a writable socket would call back
  // at once and forever.
  notify(1);
  EXPECT_EQ(network_.sockets[1]->requested, low_latency::socket_flag::read_would_block);
  clock_.run_for(799);
  EXPECT_TRUE(sent_call_ids(1).empty());
  EXPECT_EQ(binding_targets(0, 1), "192.0.2.1:5060 198.51.100.1:3478 192.0.2.1:5060 198.51.100.1:3478 "
                                   "192.0.2.1:5060 198.51.100.1:3478 192.0.2.1:5060 198.51.100.1:3478");
  std::vector<std::string> ids;
  for (const binding& b : bindings(1)) ids.emplace_back(reinterpret_cast<const char*>(b.request.transaction_id()), 12);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  clock_.run_for(1);
  EXPECT_EQ(sent_call_ids(1), std::vector<std::string>{"qb"});
  clock_.run_for(1000);
  EXPECT_EQ(bindings(1).size(), 8u);  // the probe timer is gone

  // The SIP server answers the first request: the next tick ends the probe,
  // and its mapped address is reported and no longer asked of the server.
  remake();
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "c"));
  clock_.run_for(0);
  answer_binding(bindings(2)[0], channel_test_address(channel_test_sip_server), address::parse("203.0.113.7", 40000),
                 nullptr, mapped_form::xor_only, 2);
  EXPECT_EQ(reports_.back(), "203.0.113.7:40000");
  EXPECT_TRUE(sent_call_ids(2).empty());
  clock_.run_for(200);
  EXPECT_EQ(sent_call_ids(2), std::vector<std::string>{"qc"});
  EXPECT_EQ(bindings(2).size(), 2u);
  udp().send_keep_alive();
  EXPECT_EQ(binding_targets(2, 2), "192.0.2.1:5060");
}

TEST_F(SipTransportChannel, ChangedAddressTestTellsASymmetricNat) {
  settings_.stun_server = channel_test_address(channel_test_stun_server);
  const address changed = channel_test_address(channel_test_changed_server);
  const address mapped = address::parse("203.0.113.7", 40000);
  struct row {
    const char* name;
    bool skip_test;
    const char* second_mapped;  // what the changed address sees
    const char* reports;        // mapped addresses reported after the first report
    const char* next_stun;      // where the tick after the test sends its STUN request ("" none)
  };
  const row rows[] = {
      {"same mapping", false, "203.0.113.7:40000", "203.0.113.7:40000", channel_test_stun_server},
      {"symmetric NAT", false, "203.0.113.7:40001", "", ""},
      {"test turned off", true, nullptr, "203.0.113.7:40000", nullptr},
  };
  int socket = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    settings_.stun_no_change_test = r.skip_test;
    remake();
    reports_.clear();
    transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "x"));
    clock_.run_for(0);
    ASSERT_EQ(binding_targets(0, socket), std::string(channel_test_sip_server) + " " + channel_test_stun_server);
    reports_.clear();
    answer_binding(bindings(socket)[1], channel_test_address(channel_test_stun_server), mapped, &changed, mapped_form::xor_only, socket);
    std::string seen;
    for (const std::string& each : reports_) seen += each;
    if (r.second_mapped == nullptr) {
      EXPECT_EQ(seen, r.reports);
      ++socket;
      continue;
    }
    EXPECT_EQ(seen, "");  // not before the test
    EXPECT_EQ(std_text(udp().reflexive_address().format()), "203.0.113.7:40000");
    // The next tick asks the changed address.
    clock_.run_for(200);
    ASSERT_EQ(binding_targets(2, socket), std::string(channel_test_sip_server) + " " + channel_test_changed_server);
    answer_binding(bindings(socket)[3], changed, channel_test_address(r.second_mapped), nullptr, mapped_form::xor_only, socket);
    seen.clear();
    for (const std::string& each : reports_) seen += each;
    EXPECT_EQ(seen, r.reports);
    EXPECT_EQ(std_text(udp().reflexive_address().format()), *r.reports == 0 ? "(unspecified)" : r.reports);
    clock_.run_for(200);
    const std::string expected_next = *r.next_stun == 0 ? std::string(channel_test_sip_server)
                                                         : std::string(channel_test_sip_server) + " " + r.next_stun;
    EXPECT_EQ(binding_targets(4, socket), expected_next);
    EXPECT_TRUE(errors_.empty());
    ++socket;
  }
}

TEST_F(SipTransportChannel, NatRebindingFailsTheChannelAndOnlyOutstandingIdsCount) {
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "r"));
  clock_.run_for(0);
  const address server = channel_test_address(channel_test_sip_server);
  udp().send_keep_alive();
  udp().send_keep_alive();
  udp().send_keep_alive();
  std::vector<binding> sent = bindings();
  ASSERT_EQ(sent.size(), 3u);
  // MAPPED-ADDRESS serves when nothing else is there.
  answer_binding(sent[0], server, address::parse("203.0.113.7", 40000), nullptr, mapped_form::plain_only);
  EXPECT_EQ(std_text(udp().reflexive_address().format()), "203.0.113.7:40000");
  // An answer under an id never sent, and the same answer again, are ignored.
  binding forged = sent[1];
  forged.request.transaction_id()[0] ^= 1;
  answer_binding(forged, server, address::parse("203.0.113.7", 40009));
  answer_binding(sent[0], server, address::parse("203.0.113.7", 40009), nullptr, mapped_form::plain_only);
  // The same mapping again is quiet (the XOR form counts when both come).
  answer_binding(sent[1], server, address::parse("203.0.113.7", 40000), nullptr, mapped_form::both);
  EXPECT_TRUE(errors_.empty());
  // The responder now sees another port: the NAT rebound.
  answer_binding(sent[2], server, address::parse("203.0.113.7", 40002));
  clock_.run_for(0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0]->error[0].code, error::transport_disconnected);
  EXPECT_EQ(std_text(errors_[0]->error[0].note), "Detected change in mapped address.");
  EXPECT_EQ(transport_->channel_count(), 0);
}

TEST_F(SipTransportChannel, StunServerNamesAreLookedUpAThenAaaa) {
  auto_ptr<dns::testing::fake_transport> owned = make_auto<dns::testing::fake_transport>();
  dns::testing::fake_transport& dns_server = *owned;
  dns::client resolver{auto_ptr<dns::transport>(std::move(owned))};
  dns::client::options servers;
  const address dns_address = dns::testing::ipv4_address("192.0.2.53", 53);
  servers.nameservers.push_back(dns_address);
  resolver.set_options(servers);
  network_.set_resolver(&resolver);
  struct row {
    const char* name;
    u32 ipv4;          // the A answer, 0: none
    const char* ipv6;  // the AAAA answer, "": none
    const char* asked; // where the STUN request goes, "": nowhere
  };
  const row rows[] = {
      {"stun.example", 0xC6336401, "", "stun.example/198.51.100.1:3478"},
      {"stun6.example", 0, "2001:db8::3", "stun6.example/[2001:DB8:0:0:0:0:0:3]:3478"},
      {"gone.example", 0, "", ""},
  };
  int socket = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    settings_.stun_server = address::parse(testing_support::view_of(std::string(r.name) + ":3478"), 3478);
    remake();
    transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "n"));
    clock_.run_for(0);
    // Nothing leaves while the name is looked up.
    udp().send_keep_alive();
    EXPECT_TRUE(network_.sockets[static_cast<size_t>(socket)]->sent.empty());
    for (const u16 type : {dns::qtype::a, dns::qtype::aaaa}) {
      if (type == dns::qtype::aaaa && r.ipv4 != 0) break;
      const size_t at = dns_server.started_.size() - 1;
      const array<u8>& query = dns_server.started_[at].running->query_packet;
      dns::testing::message_builder answer =
          dns::testing::message_builder::answer_to(array_const_ref<u8>(query.data(), query.size()));
      if (type == dns::qtype::a && r.ipv4 != 0) answer.answer({r.name, type, dns::testing::message_builder::ipv4(r.ipv4)});
      if (type == dns::qtype::aaaa && *r.ipv6 != 0) {
        answer.answer({r.name, type, dns::testing::message_builder::ipv6(r.ipv6)});
      }
      dns_server.complete(at, answer.bytes(), dns_address);
      clock_.run_for(100);  // the client's delivery spacing
    }
    if (*r.asked == 0) {
      EXPECT_EQ(sent_call_ids(socket), std::vector<std::string>{"qn"});
      EXPECT_EQ(binding_targets(0, socket), "");
    } else {
      EXPECT_TRUE(sent_call_ids(socket).empty());
      EXPECT_EQ(binding_targets(0, socket), std::string(channel_test_sip_server) + " " + r.asked);
    }
    ++socket;
  }
  transport_.reset();  // no question outlives the client
  network_.set_resolver(nullptr);
}

TEST_F(SipTransportChannel, UnreachableNetworkWaitsForNat64ThenSendsToTheSynthesizedAddress) {
  settings_.ipv6_enabled = true;
  remake();
  network_.route = address();  // no IPv4 route: an IPv6-only network
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "6"));
  clock_.run_for(0);
  EXPECT_EQ(network_.detector.state(), nat64_detector::detecting);
  EXPECT_EQ(udp().state(), layer::udp_channel2::starting);
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(network_.sockets[0]->sent.empty());

  network_.route = address::parse("[2001:db8::50]", 0);
  ASSERT_TRUE(network_.detector.set_prefix(ipv6_groups{0x2001, 0xdb8, 0x64}, 96));
  clock_.run_for(0);
  ASSERT_EQ(network_.sockets.size(), 2u);
  EXPECT_EQ(std_text(udp().remote_address().format()), "[2001:DB8:64:0:0:0:C000:201]:5060");
  // The message names 192.0.2.1; it leaves under the synthesized address.
  ASSERT_EQ(sent_call_ids(1), std::vector<std::string>{"q6"});
  EXPECT_EQ(std_text(network_.sockets[1]->sent[0].peer.format()), "[2001:DB8:64:0:0:0:C000:201]:5060");
  EXPECT_TRUE(errors_.empty());

  // Without IPv6 enabled the same start fails at once.
  settings_.ipv6_enabled = false;
  remake();
  network_.route = address();
  transport_->send(message("OPTIONS sip:b@192.0.2.1 SIP/2.0", "192.0.2.1", "7"));
  clock_.run_for(0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0]->error[0].domain, &socket_error::domain());
  EXPECT_EQ(errors_[0]->error[0].code, socket_error::network_unreachable);
}

TEST_F(SipTransportChannel, StartFailuresMoveOnToAlternativesOrAnyPort) {
  ASSERT_TRUE(network_.detector.set_prefix(ipv6_groups{0x64, 0xff9b}, 96));
  struct row {
    const char* name;
    std::vector<const char*> destinations;
    const char* route;  // what the route lookup gives
    u16 desired_port;
    i32 error;          // socket error of the first start, 0 none
    const char* remote; // remote address afterwards
    u16 bound_port;     // port the last socket was bound to
    u32 state;
  };
  const char* v4a = "192.0.2.1";
  const char* v4b = "192.0.2.2";
  const char* v6 = "[2001:db8::1]";
  const row rows[] = {
      {"IPv6 socket to IPv4 peer takes the IPv6 destination", {v4a, v4b, v6}, "[2001:db8::50]", 0, 0,
       "[2001:DB8:0:0:0:0:0:1]:5060", 0, layer::udp_channel2::running},
      {"network unreachable takes the IPv6 destination", {v4a, v6}, "192.0.2.50", 0, socket_error::network_unreachable,
       "[2001:DB8:0:0:0:0:0:1]:5060", 0, layer::udp_channel2::running},
      {"host unreachable takes the next destination", {v4a, v4b}, "192.0.2.50", 0, socket_error::host_unreachable,
       "192.0.2.2:5060", 0, layer::udp_channel2::running},
      {"host unreachable without alternative fails", {v4a}, "192.0.2.50", 0, socket_error::host_unreachable,
       "192.0.2.1:5060", 0, layer::udp_channel2::error},
      {"port in use takes any port", {v4a}, "192.0.2.50", 5070, socket_error::address_in_use, "192.0.2.1:5060", 0,
       layer::udp_channel2::running},
      {"port in use, IPv6 dropped towards IPv4", {v4a}, "192.0.2.50", 5070, 0, "192.0.2.1:5060", 5070,
       layer::udp_channel2::running},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    network_.sockets.clear();
    hosts_.failed = failed_targets();  // no row's failures order the next
    network_.route = address::parse(r.route, 0);
    auto_ptr<layer::target> goal = make_auto<layer::target>();
    for (const char* each : r.destinations) goal->destinations.push_back(layer::destination{address::parse(each, 5060), 0, 0, 86400});
    goal->info = make_auto<layer::abstract_transport::error_info>();
    goal->info->transport.assign("udp");
    // A desired local address with an IPv6 part: dropped towards IPv4 peers.
    address local = address::parse("[2001:db8::99]", r.desired_port);
    local.port = r.desired_port;
    layer::udp_channel2 channel(*transport_, network_, std::move(goal), local, false);
    channel.start();
    if (r.error != 0) {
      network_.sockets[0]->flags = low_latency::socket_flag::error;
      network_.sockets[0]->errors.add(socket_error::domain(), r.error, ORV_HERE);
    }
    clock_.run_for(0);
    EXPECT_EQ(std_text(channel.remote_address().format()), r.remote);
    EXPECT_EQ(network_.sockets.back()->bound.port, r.bound_port);
    EXPECT_FALSE(network_.sockets.back()->bound.has_ipv6() && channel.remote_address().ipv4 != 0);
    EXPECT_EQ(channel.state(), r.state);
    if (r.destinations.size() > 1) {
      EXPECT_TRUE(hosts_.failed.failed_recently(address::parse(v4a, 5060), static_cast<u64>(layer::channel::now_ms())));
    }
  }
}

}  // namespace
}  // namespace orv::network::sip::testing
