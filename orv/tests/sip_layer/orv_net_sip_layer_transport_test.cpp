// transport2 over real UDP sockets on 127.0.0.1 against a peer socket of
// the test: what leaves (completed Via, Max-Forwards, Contact, User-Agent),
// what comes back (source attributes, received/rport, identical
// destinations), failures as error_info, the queue cap, keep-alive Binding
// requests on virtual time, traffic records and log masking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_channel.h"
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

// A plain UDP socket on 127.0.0.1 playing the SIP peer.
class transport_peer {
 public:
  transport_peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~transport_peer() { ::close(fd_); }
  u16 port() const { return port_; }
  // A datagram, or "" when none is waiting.
  std::string take(u16* from_port = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return {};
    std::string bytes(70000, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }
  void send_to(u16 port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  u16 port_ = 0;
};

class SipTransportUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = make_auto<platform_sip_network>(sockets_);
    layer::transport_settings settings;
    settings.user_agent = "orv-test";
    transport_ = make_auto<layer::transport2>(*network_, hosts_, settings, "t:");
    transport_->request_received = [this](auto_ptr<xml::tree> m) { requests_.push_back(std::move(m)); };
    transport_->response_received = [this](auto_ptr<xml::tree> m) { responses_.push_back(std::move(m)); };
    transport_->error = [this](auto_ptr<layer::abstract_transport::error_info> e) { errors_.push_back(std::move(e)); };
  }

  // Runs the loop (no virtual time passes) until `done` or 5 s of real
  // time: the sockets' network thread posts in real time.
  template <class Done>
  bool pump(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      clock_.run_for(0);
      if (done()) return true;
      ::poll(nullptr, 0, 2);
    }
    return false;
  }

  // A datagram the peer received.
  std::string next_datagram(u16* from = nullptr) {
    std::string got;
    pump([&] { return !(got = peer_.take(from)).empty(); });
    return got;
  }

  auto_ptr<xml::tree> request(const std::string& method, const std::string& extra = {}) {
    auto_ptr<xml::tree> made = tree_of(method + " sip:peer@127.0.0.1 SIP/2.0\n" +
                                       "Via: SIP/2.0/UDP placeholder;branch=z9hG4bK" + method + "\n" +
                                       "From: <sip:me@example.test>;tag=1\nTo: <sip:peer@127.0.0.1>\n" +
                                       "Call-ID: c1\nCSeq: 1 " + method + "\nMax-Forwards: 10\nContact: <sip:me@placeholder>\n" +
                                       extra + "Content-Length: 0\n\n");
    const interned_names& n = interned_names::get();
    // Let the channel fill the Via's sent-by.
    xml::tree& via = child(child(child(*made, n.headers), n.via_list), n.via);
    via.attributes.erase(via.attributes.find_index(n.host));
    xml::tree& uri = child(child(child(child(*made, n.headers), stable_string("Contact-List")), stable_string("Contact")), n.uri);
    uri.attributes.erase(uri.attributes.find_index(n.host));
    set(*made, "host", "127.0.0.1");
    set(*made, "port", std::to_string(peer_.port()));
    set(*made, "transport", "udp");
    return made;
  }

  static void set(xml::tree& node, const char* key, const std::string& value) {
    stable_string held{testing_support::view_of(value)};
    node.attributes.set(key, held);
  }

  static std::string attr(const xml::tree& node, const char* key) { return std_text(node.attributes.get(key)); }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  low_latency::platform::communicator sockets_;
  auto_ptr<platform_sip_network> network_;
  layer::remote_host_table hosts_;
  auto_ptr<layer::transport2> transport_;
  transport_peer peer_;
  std::vector<auto_ptr<xml::tree>> requests_;
  std::vector<auto_ptr<xml::tree>> responses_;
  std::vector<auto_ptr<layer::abstract_transport::error_info>> errors_;
};

TEST_F(SipTransportUdp, RequestLeavesCompletedAndAnswersComeBackWithSourceFacts) {
  transport_->send(request("OPTIONS"));
  u16 channel_port = 0;
  const std::string wire = next_datagram(&channel_port);
  ASSERT_FALSE(wire.empty());
  EXPECT_NE(wire.find("Max-Forwards: 70\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(channel_port) + ";branch=z9hG4bKOPTIONS;rport\r\n"),
            std::string::npos)
      << wire;
  EXPECT_NE(wire.find("Contact: <sip:me@127.0.0.1:" + std::to_string(channel_port) + ">"), std::string::npos) << wire;
  EXPECT_NE(wire.find("User-Agent: orv-test\r\n"), std::string::npos) << wire;

  // The answer, and a request from the peer whose Via names another host.
  const std::string via = wire.substr(wire.find("Via: "), wire.find("\r\n", wire.find("Via: ")) - wire.find("Via: "));
  peer_.send_to(channel_port, "SIP/2.0 200 OK\r\n" + via + "\r\nCSeq: 1 OPTIONS\r\nCall-ID: c1\r\n"
                              "From: <sip:me@example.test>;tag=1\r\nTo: <sip:peer@127.0.0.1>;tag=2\r\nContent-Length: 0\r\n\r\n");
  const std::string incoming = "MESSAGE sip:me@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKin\r\n"
                               "From: <sip:peer@127.0.0.1>;tag=3\r\nTo: <sip:me@127.0.0.1>\r\nCall-ID: c2\r\n"
                               "CSeq: 7 MESSAGE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  peer_.send_to(channel_port, incoming);
  // Retransmissions: each delivered again, as its own equal tree (the first
  // repeat fills the one-datagram cache, the next one copies from it).
  peer_.send_to(channel_port, incoming);
  peer_.send_to(channel_port, incoming);
  ASSERT_TRUE(pump([&] { return responses_.size() == 1 && requests_.size() == 3; }));

  const interned_names& n = interned_names::get();
  const xml::tree& in = *requests_[0];
  EXPECT_EQ(attr(in, "host"), "127.0.0.1");
  EXPECT_EQ(attr(in, "port"), std::to_string(peer_.port()));
  EXPECT_EQ(attr(in, "transport"), "udp");
  EXPECT_EQ(attr(in, "localhost"), "127.0.0.1");
  EXPECT_EQ(attr(in, "localport"), std::to_string(channel_port));
  const xml::tree* in_via = in.children.find_path3(n.headers, n.via_list, n.via);
  ASSERT_NE(in_via, nullptr);
  EXPECT_EQ(attr(in_via->child(n.params), "received"), "127.0.0.1");
  EXPECT_EQ(in_via->child(n.params).attributes.find_index("rport"), in_via->child(n.params).attributes.size());
  const xml::tree& names = in.child("IdenticalDestinations");
  ASSERT_EQ(names.children.size(), 1);
  EXPECT_EQ(attr(*names.children[0], "host"), "127.0.0.1");
  EXPECT_EQ(attr(*names.children[0], "port"), std::to_string(peer_.port()));
  EXPECT_TRUE(*requests_[0] == *requests_[1]);
  EXPECT_TRUE(*requests_[0] == *requests_[2]);
  EXPECT_EQ(attr(*responses_[0], "code"), "200");
  EXPECT_EQ(transport_->channel_count(), 1);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(SipTransportUdp, RportRequestGetsReceivedAndSourcePort) {
  transport_->send(request("OPTIONS"));
  u16 channel_port = 0;
  ASSERT_FALSE(next_datagram(&channel_port).empty());
  peer_.send_to(channel_port, "INFO sip:me@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKr;rport=9\r\n"
                              "From: <sip:p@x>;tag=3\r\nTo: <sip:me@x>\r\nCall-ID: c3\r\nCSeq: 1 INFO\r\n"
                              "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(pump([&] { return requests_.size() == 1; }));
  const interned_names& n = interned_names::get();
  const xml::tree& params = requests_[0]->children.find_path3(n.headers, n.via_list, n.via)->child(n.params);
  EXPECT_EQ(attr(params, "received"), "127.0.0.1");
  EXPECT_EQ(attr(params, "rport"), std::to_string(peer_.port()));
}

TEST_F(SipTransportUdp, LargeDatagramArrivesWhole) {
  transport_->send(request("OPTIONS"));
  u16 channel_port = 0;
  ASSERT_FALSE(next_datagram(&channel_port).empty());
  const std::string body(20000, 'x');
  peer_.send_to(channel_port, "MESSAGE sip:me@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKbig\r\n"
                              "From: <sip:p@x>;tag=3\r\nTo: <sip:me@x>\r\nCall-ID: c4\r\nCSeq: 1 MESSAGE\r\n"
                              "Content-Type: text/plain\r\nContent-Length: 20000\r\n\r\n" + body);
  ASSERT_TRUE(pump([&] { return requests_.size() == 1; }));
  EXPECT_EQ(requests_[0]->child("Body").data.size(), 20000);
}

TEST_F(SipTransportUdp, ServiceUnavailableToRegisterFailsTheChannel) {
  transport_->send(request("REGISTER"));
  u16 channel_port = 0;
  const std::string wire = next_datagram(&channel_port);
  const std::string via = wire.substr(wire.find("Via: "), wire.find("\r\n", wire.find("Via: ")) - wire.find("Via: "));
  peer_.send_to(channel_port, "SIP/2.0 503 Service Unavailable\r\n" + via + "\r\nCSeq: 1 REGISTER\r\nCall-ID: c1\r\n"
                              "From: <sip:me@x>;tag=1\r\nTo: <sip:me@x>\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(pump([&] { return !errors_.empty(); }));
  EXPECT_TRUE(responses_.empty());
  EXPECT_EQ(errors_[0]->error[0].domain, &error::domain());
  EXPECT_EQ(errors_[0]->error[0].code, error::transport_disconnected);
  EXPECT_EQ(std_text(errors_[0]->transport), "udp");
  EXPECT_TRUE(errors_[0]->concerns("udp", "127.0.0.1", testing_support::view_of(std::to_string(peer_.port()))));
  EXPECT_EQ(transport_->channel_count(), 0);
}

TEST_F(SipTransportUdp, TransportTokensCompareIgnoringCaseAndUnknownOnesFail) {
  auto_ptr<xml::tree> upper = request("OPTIONS");
  set(*upper, "transport", "UDP");
  transport_->send(std::move(upper));
  EXPECT_FALSE(next_datagram().empty());
  auto_ptr<xml::tree> odd = request("INFO");
  set(*odd, "transport", "sctp");
  transport_->send(std::move(odd));
  ASSERT_TRUE(pump([&] { return errors_.size() == 1; }));
  EXPECT_EQ(std_text(errors_[0]->transport), "sctp");
  EXPECT_EQ(errors_[0]->error[0].code, error::transport_disconnected);
  EXPECT_EQ(transport_->channel_count(), 1);
}

TEST_F(SipTransportUdp, QueueIsCappedWithAReportedError) {
  // The socket is still starting while these are queued (its first
  // notification has not been handled).
  for (int i = 0; i < 300; ++i) {
    auto_ptr<xml::tree> each = request("MESSAGE", "Subject: " + std::to_string(i) + "\n");
    transport_->send(std::move(each));
  }
  ASSERT_TRUE(pump([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0]->error[0].code, error::transport_disconnected);
  EXPECT_EQ(transport_->channel_count(), 0);
}

TEST_F(SipTransportUdp, DroppedQueuesAreReportedWhenTheNetworkChanges) {
  transport_->send(request("OPTIONS"));
  transport_->do_network_parameters_changed();
  ASSERT_TRUE(pump([&] { return errors_.size() == 1; }));
  EXPECT_EQ(errors_[0]->error[0].code, error::transport_disconnected);

  // Not desired: dropped, and not reported.
  network_->set_communication_desired(false);
  clock_.run_for(0);
  transport_->send(request("INFO"));
  clock_.run_for(0);
  EXPECT_EQ(transport_->channel_count(), 0);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(SipTransportUdp, KeepAliveSendsBindingRequestsAfterQuietTicks) {
  transport_->send(request("OPTIONS"));
  ASSERT_FALSE(next_datagram().empty());
  transport_->set_keep_alive(true, 6000);
  EXPECT_EQ(transport_->keep_alive_ticks(), 2u);
  clock_.run_for(3000);
  EXPECT_TRUE(peer_.take().empty());
  clock_.run_for(3000);
  std::string binding;
  ASSERT_TRUE(pump([&] { return !(binding = peer_.take()).empty(); }));
  stun::message parsed;
  array<u8> integrity;
  ASSERT_TRUE(stun::parse_message(parsed, integrity, reinterpret_cast<const u8*>(binding.data()),
                                  static_cast<i32>(binding.size())));
  EXPECT_EQ(parsed.method, 1u);
  EXPECT_EQ(parsed.type_class, stun::message_class::request);
  EXPECT_LT(stun::find_attribute(parsed.attributes.ref(), stun::attribute_type::fingerprint).offset,
            static_cast<u32>(parsed.attributes.size()));

  transport_->set_keep_alive(true, 2000);
  EXPECT_EQ(transport_->keep_alive_ticks(), 1u);
  transport_->set_keep_alive(true, 30000);
  EXPECT_EQ(transport_->keep_alive_ticks(), 10u);
  transport_->set_keep_alive(false, 30000);
  EXPECT_EQ(transport_->keep_alive_interval_ms(), 0u);
}

TEST_F(SipTransportUdp, KeepAliveResumesWhenCommunicationIsWantedAgain) {
  transport_->set_keep_alive(true, 9000);
  network_->set_communication_desired(false);
  clock_.run_for(0);
  EXPECT_EQ(transport_->keep_alive_interval_ms(), 0u);
  network_->set_communication_desired(true);
  clock_.run_for(0);
  EXPECT_EQ(transport_->keep_alive_interval_ms(), 9000u);
  EXPECT_EQ(transport_->keep_alive_ticks(), 3u);
}

TEST_F(SipTransportUdp, TrafficRecordsMaskSrtpKeysAndDebugTextsMaskCredentials) {
  testing_support::incident_log log(orv::incident::request_only_severity);
  auto_ptr<xml::tree> invite = request("INVITE", "Authorization: Digest username=\"me\", response=\"c0ffee\"\n");
  const interned_names& n = interned_names::get();
  child(*invite, n.body).data = stable_string("v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEY|2^20\r\n");
  transport_->send(std::move(invite));
  ASSERT_FALSE(next_datagram().empty());
  log.deliver();
  bool traffic = false;
  for (const auto& e : log.entries) {
    const std::string text = std_text(e->details);
    EXPECT_EQ(text.find("SECRETKEY"), std::string::npos) << text;
    if (e->severity == orv::incident::request_only_severity) {
      traffic = true;
      EXPECT_EQ(testing_support::incident_log::attribute(*e, "Direction"), "Outgoing");
      EXPECT_NE(text.find("c0ffee"), std::string::npos);  // the user's own record keeps the rest
    } else {
      EXPECT_EQ(text.find("c0ffee"), std::string::npos) << text;
    }
    EXPECT_EQ(std_text(e->correlation_id).find("@"), std::string::npos);
  }
  EXPECT_TRUE(traffic);
}

TEST_F(SipTransportUdp, TortureMessagesOverUdpLeaveTheChannelWorking) {
  transport_->send(request("OPTIONS"));
  u16 channel_port = 0;
  ASSERT_FALSE(next_datagram(&channel_port).empty());
  int sent = 0;
  for (const auto& file : std::filesystem::directory_iterator(std::string(ORV_TESTDATA_DIR) + "/rfc4475-sip-torture")) {
    if (file.path().extension() != ".dat") continue;
    peer_.send_to(channel_port, testing_support::read_test_data("rfc4475-sip-torture/" + file.path().filename().string()));
    ++sent;
  }
  ASSERT_GT(sent, 40);
  // A last well-formed request still arrives after all of them.
  peer_.send_to(channel_port, "INFO sip:me@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKlast\r\n"
                              "From: <sip:p@x>;tag=3\r\nTo: <sip:me@x>\r\nCall-ID: last\r\nCSeq: 1 INFO\r\n"
                              "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(pump([&] {
    return !requests_.empty() && std_text(requests_.back()->children.find_path2("Headers", "Call-ID")->data) == "last";
  }));
  EXPECT_EQ(transport_->channel_count(), 1);
  EXPECT_LE(hosts_.size(), 2);
}

TEST(SipTransportMask, MasksCredentialsAndInlineKeys) {
  struct row {
    const char* in;
    bool credentials;
    const char* out;
  };
  const row rows[] = {
      {"Authorization: Digest response=\"ab\"\r\nX: y\r\n", true, "Authorization: Digest *****\r\nX: y\r\n"},
      {"proxy-authorization: Digest a=b\r\n", true, "proxy-authorization: Digest *****\r\n"},
      {"Authorization: Digest a=b\r\n", false, "Authorization: Digest a=b\r\n"},
      {"a=crypto:1 AES inline:KEY|2^20|1:1\r\n", false, "a=crypto:1 AES inline:*****|2^20|1:1\r\n"},
      {"a=crypto:1 A inline:K1 inline:K2\n", true, "a=crypto:1 A inline:***** inline:*****\n"},
      {"plain", true, "plain"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(std_text(layer::mask_secrets(r.in, r.credentials)), r.out) << r.in;
  }
}

TEST(SipTransportHosts, TableIsBoundedAndDropsTheLeastRecentlyUsed) {
  layer::remote_host_table table;
  for (u32 i = 0; i < layer::remote_host_table::capacity; ++i) {
    address a;
    a.ipv4 = 0x0A000000 + i;
    table.touch(a, i);
  }
  address first;
  first.ipv4 = 0x0A000000;
  table.touch(first, 5000);  // used again: stays
  address extra;
  extra.ipv4 = 0x0B000000;
  table.touch(extra, 5001);
  EXPECT_EQ(table.size(), layer::remote_host_table::capacity);
  EXPECT_NE(table.find(first), nullptr);
  address second;
  second.ipv4 = 0x0A000001;
  EXPECT_EQ(table.find(second), nullptr);
}

TEST(SipTransportNames, TransportNamesAndTls) {
  EXPECT_EQ(std_text(layer::via_transport_name("tls+sip:")), "TLS");
  EXPECT_EQ(std_text(layer::via_transport_name("sctp")), "UDP");
  EXPECT_EQ(std_text(layer::uri_transport_name("tls")), "tcp");
  EXPECT_EQ(std_text(layer::uri_transport_name("tls+sip:")), "tls");
  EXPECT_TRUE(layer::transport2::is_tls("tls"));
  EXPECT_FALSE(layer::transport2::is_tls("TLS"));
}

TEST(SipTransportNat64, SynthesizesUnderTheKnownPrefix) {
  nat64_detector detector;
  ipv6_groups prefix = {0x2001, 0xdb8, 0x64};
  ASSERT_TRUE(detector.set_prefix(prefix, 64));
  ipv6_groups out;
  detector.synthesize_ipv6(0xC0000201, out);  // 192.0.2.1
  EXPECT_EQ(std_text(ipv6_to_text(out).ref()), "2001:DB8:64:0:C0:2:100:0");
  EXPECT_FALSE(detector.set_prefix(prefix, 33));
}

}  // namespace
}  // namespace orv::network::sip::testing
