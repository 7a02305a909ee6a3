// transport2 resolving host names (RFC 3263 section 4.2) against a fake DNS
// on virtual time: which questions are asked in which order, the
// destinations the channel ends with, the "Host Name Not Found" report, and
// the renewal of a registrar's destination after its TTL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_sip_layer_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_sip_error.h"
#include "orv_sip_test_messages.h"
#include "orv_sip_tree.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace orv::network::sip::testing {
namespace {

using dns::testing::message_builder;
using testing_support::std_text;

// One record of the fake zone; it answers the question (asked, asked_type):
// in the answer section when it is owned by the asked name with that type,
// else in the additional section (SRV glue).
struct resolution_zone_record {
  // The name is compared with the question's name as plain text, case included, so zone entries
  // are written in the lower case in which the questions appear: a message for "Example.TEST" is
  // answered by records for "example.test".
  std::string asked;
  u16 asked_type;
  std::string owner;
  u16 type;
  std::vector<u8> data;
  u32 ttl = 300;
};
using resolution_zone = std::vector<resolution_zone_record>;

// The second argument of the SRV data is fixed at 10, so SRV records made here differ only in
// priority, port, target and TTL. Asked name and owner are the same, which puts the record in the
// answer section.
resolution_zone_record srv_rr(const std::string& name, u16 priority, u16 port, const std::string& target, u32 ttl = 300) {
  return {name, dns::qtype::srv, name, dns::qtype::srv, message_builder::srv(priority, 10, port, target), ttl};
}
resolution_zone_record a_rr(const std::string& name, u32 ip, u32 ttl = 300) {
  return {name, dns::qtype::a, name, dns::qtype::a, message_builder::ipv4(ip), ttl};
}
resolution_zone_record aaaa_rr(const std::string& name, const std::string& ip, u32 ttl = 300) {
  return {name, dns::qtype::aaaa, name, dns::qtype::aaaa, message_builder::ipv6(ip), ttl};
}
// An address of `target` sent along with the SRV answer for `srv_name`.
resolution_zone_record glue_rr(const std::string& srv_name, const std::string& target, u16 type,
                               std::vector<u8> data, u32 ttl = 300) {
  // The record is found by the SRV question but owned by the target, so owner and asked name
  // differ and answer() files it under additional records. No separate A or AAAA question is
  // needed to deliver it.
  return {srv_name, dns::qtype::srv, target, type, std::move(data), ttl};
}

constexpr u32 kLoop2 = 0x7f000002;  // 127.0.0.2
constexpr u32 kLoop3 = 0x7f000003;

// A transport on fake sockets whose DNS questions the test answers from a
// zone; everything runs on virtual time.
class resolution_bench {
 public:
  // The order matters: fake_dns_client fills dns_, the network is built on the fake sockets, and
  // it has its resolver before the transport starts using it.
  explicit resolution_bench(bool ipv6) {
    resolver_ = fake_dns_client(dns_, server_);
    sockets_.datagram_local_port = 40000;
    network_ = make_auto<platform_sip_network>(sockets_);
    network_->set_resolver(resolver_.get());
    layer::transport_settings settings;
    settings.ipv6_enabled = ipv6;
    transport_ = make_auto<layer::transport2>(*network_, hosts_, settings, "r:");
    // Each report is moved into errors_, so tests can inspect it after the transport has finished
    // with it. The lambda holds this, so a bench has to stay where it was built.
    transport_->error = [this](auto_ptr<layer::abstract_transport::error_info> e) { errors_.push_back(std::move(e)); };
  }

  void send(const std::string& method, const std::string& host, const std::string& port, const std::string& token,
            const std::string& srv_name = {}, int sequence = 1) {
    // Method and sequence go into both the Via branch and CSeq, while Call-ID and From tag stay
    // fixed. OPTIONS with sequence 1 has branch z9hG4bKOPTIONS1, so sending the same pair twice
    // produces a retransmission, and a new sequence produces a new request.
    auto_ptr<xml::tree> request = tree_of(method + " sip:bob@" + host + " SIP/2.0\n" +
                                          "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK" + method +
                                          std::to_string(sequence) + "\nFrom: <sip:a@x.test>;tag=1\n" +
                                          "To: <sip:bob@" + host + ">\nCall-ID: c\nCSeq: " + std::to_string(sequence) +
                                          " " + method + "\nMax-Forwards: 70\nContent-Length: 0\n\n");
    const interned_names& n = interned_names::get();
    // Host, port and transport token are handed over as attributes on the request's root. The port
    // is not written into the request URI, so the attribute is the only place where a case's port
    // appears.
    attribute(request->attributes, n.host).value = stable_string(testing_support::view_of(host));
    attribute(request->attributes, n.port).value = stable_string(testing_support::view_of(port));
    attribute(request->attributes, n.transport).value = stable_string(testing_support::view_of(token));
    // Without a name the attribute is left out altogether instead of being set to an empty value.
    if (!srv_name.empty()) {
      attribute(request->attributes, n.dns_srv_name).value = stable_string(testing_support::view_of(srv_name));
    }
    transport_->send(std::move(request));
  }

  // Answers every open question from `zone` until none is left.
  void answer(const resolution_zone& zone) {
    // Runs the work that is already due, so questions set off by an earlier send() are in started_
    // before the loop looks at its size.
    clock_.run_for(0);
    // The size is read again on each pass because an answer can set off new questions, as when an
    // SRV reply leads to an A question for its target. answered_ survives the call, so a later
    // answer() begins with the first question not yet answered.
    while (answered_ < dns_->started_.size()) {
      const std::size_t i = answered_++;
      const dns::transaction& asked = *dns_->started_[i].running;
      const std::string name = std_text(asked.query_name);
      // The log keeps the order in which questions were started and grows over the bench's whole
      // life, giving text such as "SRV _sip._udp.example.test; A example.test".
      questions_ += (questions_.empty() ? "" : "; ") + std_text(dns::to_string(asked.query_type)) + " " + name;
      // The reply is started from the bytes of the query packet itself, so it belongs to exactly
      // this question.
      message_builder reply = message_builder::answer_to(dns::testing::view(std::vector<u8>(
          asked.query_packet.data(), asked.query_packet.data() + asked.query_packet.size())));
      for (const resolution_zone_record& r : zone) {
        // When nothing in the zone matches, the reply still goes out, just without records. This
        // is how the tests express a missing SRV record or an unknown name.
        if (r.asked != name || r.asked_type != asked.query_type.value) continue;
        message_builder::rr added{r.owner, r.type, r.data, r.ttl};
        // Both owner and type have to match. An A record for sip.example.test that was asked
        // through the SRV name fails the owner test and becomes glue.
        if (r.owner == name && r.type == r.asked_type) {
          reply.answer(added);
        } else {
          reply.additional(added);
        }
      }
      dns_->complete(i, reply.bytes(), server_);
      clock_.run_for(100);  // the client's delivery spacing
    }
    pump();
  }

  // Lets every fake socket write (they start out "would block") and runs
  // what that sets off.
  void pump() {
    // The first run lets pending work open its sockets, the loop then signals each open one that
    // has a handler, and the second run carries out what the handlers posted.
    clock_.run_for(0);
    for (const auto& socket : sockets_.datagrams) {
      if (socket->open && socket->changed) socket->changed(low_latency::flags_changed_parameters{});
    }
    clock_.run_for(0);
  }

  // The peer of the first socket sends something (a keep-alive), so its
  // unanswered requests no longer make the channel look dead.
  void peer_speaks(const char* from) {
    // The bytes are only queued here; the change signal in pump() is what lets the transport read
    // them. at(0) throws if no socket has been opened yet.
    sockets_.datagrams.at(0)->incoming.push_back({{'\r', '\n', '\r', '\n'}, address::parse(from, 0)});
    pump();
  }

  // The destinations of channel `index`: "127.0.0.2:5070 [::1]:5070".
  std::string destinations(i32 index = 0) {
    // Keeps the channel's own order, so a comparison checks preference as well as content. IPv6
    // addresses are expected uncompressed, with ::1 on port 5070 reading [0:0:0:0:0:0:0:1]:5070.
    std::string out;
    for (const layer::destination& d : transport_->channel_at(index).goal().destinations) {
      out += (out.empty() ? "" : " ") + std_text(d.where.bracketed_ip_text()) + ":" + std::to_string(d.where.port);
    }
    return out;
  }

  // Reads only entry 0 of the stack and joins domain, code and note, as in "ORV-SOCKET 6
  // nowhere.test".
  std::string error_text(std::size_t i) const {
    const error_stack& e = errors_.at(i)->error;
    return std_text(e[0].domain->name()) + " " + std::to_string(e[0].code) + " " + std_text(e[0].note);
  }

  // Declaration order is also lifetime order: members are destroyed in reverse, so transport_ goes
  // before the hosts, network, sockets and resolver it was built on, and the loop and clock go
  // last.
  message_loop loop_;
  testing_support::virtual_clock clock_;
  const address server_ = dns::testing::ipv4_address("192.0.2.53", 53);
  // Not owned through this pointer; it is filled in by fake_dns_client in the constructor and
  // gives access to the questions started.
  dns::testing::fake_transport* dns_ = nullptr;
  auto_ptr<dns::client> resolver_;
  dns::testing::fake_communicator sockets_;
  auto_ptr<platform_sip_network> network_;
  layer::remote_host_table hosts_;
  auto_ptr<layer::transport2> transport_;
  std::vector<auto_ptr<layer::abstract_transport::error_info>> errors_;
  // Index in started_ of the next question to answer.
  std::size_t answered_ = 0;
  std::string questions_;
};

struct resolution_case {
  const char* what;
  bool ipv6;
  const char* host;
  // Both an empty text and "0" mean that no port was given, which leads to an SRV question first.
  const char* port;
  const char* token;
  const char* srv_name;  // the message's "dns-srv-name"
  resolution_zone zone;
  // The full expected log in exact order, so an extra, missing or swapped question fails the case.
  const char* questions;
  // The channel's destinations; "!" + the error text when none was made.
  const char* outcome;
  i64 refresh_ms;  // the channel's refresh interval (0: not checked)
};

TEST(SipTransportResolution, QuestionsAndDestinations) {
  const std::string srv_udp = "_sip._udp.example.test";
  const resolution_case cases[] = {
      {"SRV order kept; names resolved from the last; AAAA skipped without IPv6", false, "example.test", "", "udp", "",
       {srv_rr(srv_udp, 1, 5070, "a.example.test"), srv_rr(srv_udp, 2, 5080, "b.example.test"),
        a_rr("a.example.test", kLoop2), a_rr("b.example.test", kLoop3), aaaa_rr("a.example.test", "::1")},
       "SRV _sip._udp.example.test; A b.example.test; A a.example.test", "127.0.0.2:5070 127.0.0.3:5080", 600000},
      {"glue answers the target; AAAA glue dropped without IPv6", false, "example.test", "", "udp", "",
       {srv_rr(srv_udp, 1, 5070, "sip.example.test"),
        glue_rr(srv_udp, "sip.example.test", dns::qtype::a, message_builder::ipv4(kLoop2)),
        glue_rr(srv_udp, "sip.example.test", dns::qtype::aaaa, message_builder::ipv6("::1"))},
       "SRV _sip._udp.example.test", "127.0.0.2:5070", 0},
      {"glue with IPv6: IPv4 copies first", true, "example.test", "", "udp", "",
       {srv_rr(srv_udp, 1, 5070, "sip.example.test"),
        glue_rr(srv_udp, "sip.example.test", dns::qtype::aaaa, message_builder::ipv6("::1")),
        glue_rr(srv_udp, "sip.example.test", dns::qtype::a, message_builder::ipv4(kLoop2))},
       "SRV _sip._udp.example.test", "127.0.0.2:5070 [0:0:0:0:0:0:0:1]:5070", 0},
      {"two ports on one host share one A question", false, "example.test", "", "udp", "",
       {srv_rr(srv_udp, 1, 5070, "sip.example.test"), srv_rr(srv_udp, 2, 5080, "sip.example.test"),
        a_rr("sip.example.test", kLoop2)},
       "SRV _sip._udp.example.test; A sip.example.test", "127.0.0.2:5070 127.0.0.2:5080", 0},
      {"no SRV: the host on 5060, IPv4 then IPv6", true, "Example.TEST", "", "UDP", "",
       {a_rr("example.test", kLoop2), aaaa_rr("example.test", "::1")},
       "SRV _sip._udp.example.test; A example.test; AAAA example.test", "127.0.0.2:5060 [0:0:0:0:0:0:0:1]:5060", 0},
      {"an explicit port skips SRV", false, "example.test", "5099", "udp", "", {a_rr("example.test", kLoop2)},
       "A example.test", "127.0.0.2:5099", 0},
      {"port 0 counts as none", false, "example.test", "0", "udp", "", {a_rr("example.test", kLoop2)},
       "SRV _sip._udp.example.test; A example.test", "127.0.0.2:5060", 0},
      {"the message's dns-srv-name is asked", false, "example.test", "", "udp", "_sip._udp.naptr.test",
       {srv_rr("_sip._udp.naptr.test", 1, 5070, "sip.example.test"), a_rr("sip.example.test", kLoop2)},
       "SRV _sip._udp.naptr.test; A sip.example.test", "127.0.0.2:5070", 0},
      {"TTL below 600 s refreshes after 600 s", false, "example.test", "", "udp", "",
       {srv_rr(srv_udp, 1, 5070, "sip.example.test", 30), a_rr("sip.example.test", kLoop2, 30)},
       "SRV _sip._udp.example.test; A sip.example.test", "127.0.0.2:5070", 600000},
      {"TTL above a day refreshes after a day", false, "example.test", "", "udp", "",
       {srv_rr(srv_udp, 1, 5070, "sip.example.test", 200000), a_rr("sip.example.test", kLoop2, 200000)},
       "SRV _sip._udp.example.test; A sip.example.test", "127.0.0.2:5070", 86400000},
      {"an unknown name", true, "nowhere.test", "", "udp", "", {},
       "SRV _sip._udp.nowhere.test; A nowhere.test; AAAA nowhere.test", "!ORV-SOCKET 6 nowhere.test", 0},
      {"tls+sip: asks _sip._tls, then _sips._tcp", false, "example.test", "", "tls+sip:", "",
       {srv_rr("_sips._tcp.example.test", 1, 5071, "sip.example.test"), a_rr("sip.example.test", kLoop2)},
       "SRV _sip._tls.example.test; SRV _sips._tcp.example.test; A sip.example.test", nullptr, 0},
      {"tls (sips:) asks _sips._tcp only, then the host on 5061", false, "example.test", "", "tls", "",
       {a_rr("example.test", kLoop2)}, "SRV _sips._tcp.example.test; A example.test", nullptr, 0},
  };
  for (const resolution_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bench per case starts with an empty question log, no channels and time of its own, so
    // cases cannot affect one another.
    resolution_bench bench(c.ipv6);
    bench.send("OPTIONS", c.host, c.port, c.token, c.srv_name);
    bench.answer(c.zone);
    EXPECT_EQ(bench.questions_, c.questions);
    // Holds for failures too: messages for an unknown name must leave the waiting list as well.
    EXPECT_EQ(bench.transport_->waiting_for_names(), 0);
    // This has to come before the next test, which reads the first character of outcome.
    if (c.outcome == nullptr) continue;  // stream channels: their own tests
    if (c.outcome[0] == '!') {
      ASSERT_EQ(bench.errors_.size(), 1u);
      // Skips the "!" marker, leaving the text that error_text() builds.
      EXPECT_EQ(bench.error_text(0), c.outcome + 1);
      EXPECT_EQ(bench.transport_->channel_count(), 0);
      continue;
    }
    ASSERT_EQ(bench.transport_->channel_count(), 1);
    EXPECT_EQ(bench.destinations(), c.outcome);
    EXPECT_TRUE(bench.errors_.empty());
    if (c.refresh_ms != 0) {
      EXPECT_EQ(bench.transport_->channel_at(0).refresh_interval_ms(), c.refresh_ms);
    }
  }
}

TEST(SipTransportResolution, MessagesWaitingForANameShareOneResolution) {
  resolution_bench bench(false);
  bench.send("OPTIONS", "example.test", "", "udp", "", 1);
  bench.send("MESSAGE", "example.test", "", "udp", "", 2);
  bench.send("OPTIONS", "example.test", "", "udp", "", 1);  // a retransmission: dropped
  // Checked before any answer is given: the OPTIONS and the MESSAGE wait, and the repeated OPTIONS
  // adds nothing.
  EXPECT_EQ(bench.transport_->waiting_for_names(), 2);
  // The zone has no SRV record, so the SRV reply is empty and the host's own address is asked
  // next. IPv6 is off, so no AAAA question follows.
  bench.answer({a_rr("example.test", kLoop2)});
  EXPECT_EQ(bench.questions_, "SRV _sip._udp.example.test; A example.test");
  ASSERT_EQ(bench.transport_->channel_count(), 1);
  ASSERT_FALSE(bench.sockets_.datagrams.empty());
  std::string order;
  // Takes the text up to the first space, the method, from each datagram. The result shows that
  // waiting messages leave in the order they were sent and that the dropped retransmission never
  // reaches the socket.
  for (const auto& d : bench.sockets_.datagrams[0]->sent) {
    const std::string text(d.bytes.begin(), d.bytes.end());
    order += text.substr(0, text.find(' ')) + " ";
  }
  EXPECT_EQ(order, "OPTIONS MESSAGE ");
}

TEST(SipTransportResolution, UnknownNameReportsEveryWaitingDestination) {
  resolution_bench bench(false);
  // The explicit port skips SRV, so the A question is the only one. The two hosts differ only in
  // case, which keeps the resolutions apart while the question is shared.
  bench.send("OPTIONS", "nowhere.test", "5070", "udp", "", 1);
  bench.send("OPTIONS", "NOWHERE.test", "5070", "udp", "", 2);  // another triple, same A question
  bench.answer({});
  ASSERT_EQ(bench.errors_.size(), 2u);  // one per resolution: each names its own triple
  EXPECT_EQ(bench.questions_, "A nowhere.test");
  EXPECT_EQ(bench.error_text(0), "ORV-SOCKET 6 nowhere.test");
  // Each report keeps the host as its own message spelled it, although the question was logged in
  // lower case.
  EXPECT_EQ(std_text(bench.errors_[0]->addresses[0].host), "nowhere.test");
  EXPECT_EQ(std_text(bench.errors_[1]->addresses[0].host), "NOWHERE.test");
}

// A REGISTER renews the registrar's destination once the channel is older
// than its refresh interval: unchanged addresses keep the channel, a lost
// one replaces it.
TEST(SipTransportResolution, RegisterRenewsTheDestinationAfterItsTtl) {
  resolution_bench bench(false);
  const std::string srv = "_sip._udp.example.test";
  // The 30 s TTL gives a refresh interval of 600 s, the minimum. The address comes as glue, so one
  // resolution costs a single SRV question, which makes the counts below easy to follow.
  const resolution_zone first = {srv_rr(srv, 1, 5070, "sip.example.test", 30),
                                 glue_rr(srv, "sip.example.test", dns::qtype::a, message_builder::ipv4(kLoop2), 30)};
  bench.send("REGISTER", "example.test", "", "udp", "", 1);
  bench.answer(first);
  ASSERT_EQ(bench.transport_->channel_count(), 1);
  // Kept to compare identity and age while this channel is expected to survive. It is not used
  // after the changed answer, which replaces the channel.
  layer::channel* original = &bench.transport_->channel_at(0);
  const std::size_t asked = bench.dns_->started_.size();

  bench.send("REGISTER", "example.test", "", "udp", "", 2);  // young channel: no renewal
  EXPECT_EQ(bench.dns_->started_.size(), asked);

  bench.peer_speaks("127.0.0.2:5070");
  // One millisecond past the 600000 ms interval, the channel is old enough to be renewed.
  bench.clock_.run_for(600001);
  bench.send("REGISTER", "example.test", "", "udp", "", 3);  // goes out now and starts a renewal
  bench.send("REGISTER", "example.test", "", "udp", "", 4);  // starts none
  bench.pump();
  // Two REGISTERs were sent but only one question was added: the second finds a renewal already
  // running.
  EXPECT_EQ(bench.dns_->started_.size(), asked + 1);
  EXPECT_TRUE(original->is_renewing());
  // Only the renewal's question is still open, so this answers just that one, with the same
  // address as before.
  bench.answer(first);
  ASSERT_EQ(bench.transport_->channel_count(), 1);
  EXPECT_EQ(&bench.transport_->channel_at(0), original);
  EXPECT_FALSE(original->is_renewing());
  // answer() advances the clock by 100 ms after the single reply, so an age restarted by that
  // reply can be at most 100. Without the restart it would be above 600000.
  EXPECT_LE(original->age_ms(), 100);  // restarted when the answer came
  EXPECT_TRUE(bench.errors_.empty());
  // REGISTERs 1 to 4 all left through the first socket, so the renewal neither held back nor lost
  // a request.
  EXPECT_EQ(bench.sockets_.datagrams[0]->sent.size(), 4u);

  bench.peer_speaks("127.0.0.2:5070");
  bench.clock_.run_for(600001);
  bench.send("REGISTER", "example.test", "", "udp", "", 5);
  bench.answer({srv_rr(srv, 1, 5070, "sip.example.test"),
                glue_rr(srv, "sip.example.test", dns::qtype::a, message_builder::ipv4(kLoop3))});
  bench.clock_.run_for(0);
  ASSERT_EQ(bench.errors_.size(), 1u);
  EXPECT_EQ(bench.error_text(0), "SIP 3 Detected major change in DNS records.");
  ASSERT_EQ(bench.transport_->channel_count(), 1);
  EXPECT_EQ(bench.destinations(), "127.0.0.3:5070");
  bench.send("OPTIONS", "example.test", "", "udp", "", 6);  // later messages take the new channel
  bench.pump();
  // The list still holds the first socket, so the replacement's socket is at index 1. Its single
  // datagram is the OPTIONS; REGISTER 5 was not sent again there.
  ASSERT_EQ(bench.sockets_.datagrams.size(), 2u);
  EXPECT_EQ(bench.sockets_.datagrams[1]->sent.size(), 1u);
}

}  // namespace
}  // namespace orv::network::sip::testing
