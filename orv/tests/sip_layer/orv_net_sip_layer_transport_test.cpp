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

#include <algorithm>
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
#include "orv_test_network_namespace.h"
#include "orv_test_support.h"

namespace orv::network::sip::testing {
namespace {

using testing_support::std_text;

// A plain UDP socket on 127.0.0.1 (or another loopback address) playing
// the SIP peer or a scripted STUN server.
class transport_peer {
 public:
  explicit transport_peer(u32 ip = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(ip);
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
    last_from_ = from;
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
  // To the sender of the datagram taken last.
  void reply(const std::string& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&last_from_), sizeof last_from_);
  }
  // That sender as an address.
  address last_sender() const {
    address out;
    out.ipv4 = ntohl(last_from_.sin_addr.s_addr);
    out.port = ntohs(last_from_.sin_port);
    return out;
  }

 private:
  sockaddr_in last_from_{};
  int fd_ = -1;
  u16 port_ = 0;
};

class SipTransportUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = make_auto<platform_sip_network>(sockets_);
    layer::transport_settings settings;
    settings.user_agent = "orv-test";
    make_transport(settings);
  }
  void make_transport(const layer::transport_settings& settings) {
    transport_ = make_auto<layer::transport2>(*network_, hosts_, settings, "t:");
    transport_->request_received = [this](auto_ptr<xml::tree> m) { requests_.push_back(std::move(m)); };
    transport_->response_received = [this](auto_ptr<xml::tree> m) { responses_.push_back(std::move(m)); };
    transport_->error = [this](auto_ptr<layer::abstract_transport::error_info> e) { errors_.push_back(std::move(e)); };
    transport_->channel_addresses = [this](auto_ptr<layer::abstract_transport::channel_addresses_info> info) {
      mapped_reports_.push_back(std_text(static_cast<layer::channel_addresses_report&>(*info).mapped.format()));
    };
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
  // The mapped address of each channel-address report.
  std::vector<std::string> mapped_reports_;
};

// A scripted STUN server (RFC 3489 section 11.2): answers one waiting
// Binding request with its sender as XOR-MAPPED-ADDRESS, the port moved by
// `port_shift` (as a symmetric NAT maps each server apart), and
// CHANGED-ADDRESS when given. False when no request was waiting.
bool transport_answer_binding(transport_peer& server, u16 port_shift, const address* changed) {
  const std::string got = server.take();
  stun::message answer;
  array<u8> integrity;
  if (got.empty() || !stun::parse_message(answer, integrity, reinterpret_cast<const u8*>(got.data()),
                                          static_cast<i32>(got.size()))) {
    return false;
  }
  answer.type_class = stun::message_class::success;
  answer.attributes.clear();
  address mapped = server.last_sender();
  mapped.port = static_cast<u16>(mapped.port + port_shift);
  stun::xor_mapped_address(mapped, answer.cookie_and_id);
  stun::set_address(answer.attributes, stun::attribute_type::xor_mapped_address, mapped);
  if (changed != nullptr) stun::set_address(answer.attributes, stun::attribute_type::changed_address, *changed);
  array<u8> wire;
  stun::write_message(answer, wire, true);
  server.reply(std::string(reinterpret_cast<const char*>(wire.data()), static_cast<size_t>(wire.size())));
  return true;
}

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

// A 503 to REGISTER ends the channel (and bans the destination for ten
// minutes) only as the destination's answer to a REGISTER the channel sent
// and saw no final answer to; a forged one from another port or with
// another branch is an ordinary response, and the registrar's genuine answer
// still comes through the same channel.
TEST_F(SipTransportUdp, ServiceUnavailableEndsTheChannelOnlyForAPendingRegisterFromTheDestination) {
  struct row {
    const char* name;
    const char* method;
    const char* first;  // an answer from the destination before the 503
    bool sent_branch;   // the 503 carries the branch the channel sent
    bool other_port;    // the 503 comes from another port of the same host
    bool ends;
  };
  const row rows[] = {
      {"the pending REGISTER's 503 from the destination", "REGISTER", nullptr, true, false, true},
      {"after a provisional answer", "REGISTER", "100 Trying", true, false, true},
      {"from another port of the destination's host", "REGISTER", nullptr, true, true, false},
      {"with a branch the channel never sent", "REGISTER", nullptr, false, false, false},
      {"after the REGISTER's final answer", "REGISTER", "200 OK", true, false, false},
      {"to an OPTIONS", "OPTIONS", nullptr, true, false, false},
  };
  transport_peer other;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    layer::transport_settings settings;
    make_transport(settings);
    errors_.clear();
    responses_.clear();
    transport_->send(request(r.method));
    u16 channel_port = 0;
    const std::string wire = next_datagram(&channel_port);
    ASSERT_FALSE(wire.empty());
    const size_t via_at = wire.find("Via: ");
    std::string via = wire.substr(via_at, wire.find("\r\n", via_at) - via_at);
    if (!r.sent_branch) {
      const size_t branch = via.find("branch=") + 7;
      via.replace(branch, std::min(via.find(';', branch), via.size()) - branch, "z9hG4bKforged");
    }
    const auto answer = [&](const std::string& status) {
      return "SIP/2.0 " + status + "\r\n" + via + "\r\nCSeq: 1 " + r.method +
             "\r\nCall-ID: c1\r\nFrom: <sip:me@x>;tag=1\r\nTo: <sip:me@x>;tag=2\r\nContent-Length: 0\r\n\r\n";
    };
    size_t answers = 0;
    if (r.first != nullptr) {
      peer_.send_to(channel_port, answer(r.first));
      ASSERT_TRUE(pump([&] { return responses_.size() == 1; }));
      answers = 1;
    }
    (r.other_port ? other : peer_).send_to(channel_port, answer("503 Service Unavailable"));
    if (r.ends) {
      ASSERT_TRUE(pump([&] { return !errors_.empty(); }));
      EXPECT_EQ(errors_[0]->error[0].code, error::transport_disconnected);
      EXPECT_EQ(transport_->channel_count(), 0);
      EXPECT_EQ(responses_.size(), answers);
      continue;
    }
    ASSERT_TRUE(pump([&] { return responses_.size() == answers + 1; }));
    EXPECT_EQ(attr(*responses_.back(), "code"), "503");
    peer_.send_to(channel_port, answer("200 OK"));
    ASSERT_TRUE(pump([&] { return responses_.size() == answers + 2; }));
    EXPECT_EQ(attr(*responses_.back(), "code"), "200");
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(transport_->channel_count(), 1);
  }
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
      // The user's own record keeps the rest of the credentials, not the
      // response that allows guessing the password offline.
      EXPECT_EQ(text.find("c0ffee"), std::string::npos) << text;
      EXPECT_NE(text.find("username="), std::string::npos) << text;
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

TEST_F(SipTransportUdp, ChangedAddressTestAgainstScriptedServersOnTwoLoopbackAddresses) {
  struct row {
    const char* name;
    u16 port_shift;  // of the mapping the changed address reports
    bool symmetric;
  };
  const row rows[] = {{"same mapping from both addresses", 0, false}, {"symmetric NAT", 1, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    transport_peer primary;
    transport_peer other(0x7F000002);  // 127.0.0.2
    layer::transport_settings settings;
    settings.stun_server = address::parse("127.0.0.1", primary.port());
    settings.stun_server.port = primary.port();
    make_transport(settings);
    mapped_reports_.clear();
    transport_->send(request("OPTIONS"));
    address changed = address::parse("127.0.0.2", other.port());
    changed.port = other.port();
    ASSERT_TRUE(pump([&] { return transport_answer_binding(primary, 0, &changed); }));
    ASSERT_TRUE(pump([&] { return transport_->channel_at(0).reflexive_address().port != 0; }));
    // Not reported before the other address answered.
    for (const std::string& each : mapped_reports_) EXPECT_EQ(each, "(unspecified)");
    clock_.run_for(200);
    ASSERT_TRUE(pump([&] { return transport_answer_binding(other, r.port_shift, nullptr); }));
    const std::string local = std_text(transport_->channel_at(0).local_address().format());
    if (r.symmetric) {
      ASSERT_TRUE(pump([&] { return transport_->channel_at(0).reflexive_address().port == 0; }));
    } else {
      ASSERT_TRUE(pump([&] { return !mapped_reports_.empty() && mapped_reports_.back() == local; }));
    }
    // The probe ends at 800 ms; the OPTIONS leaves then.
    clock_.run_for(600);
    std::string wire;
    ASSERT_TRUE(pump([&] { return (wire = peer_.take()).rfind("OPTIONS", 0) == 0; }));
    // Behind a symmetric NAT the STUN server is not asked again; otherwise
    // the ticks at 400 and 600 ms asked it.
    EXPECT_EQ(primary.take().empty(), r.symmetric);
    EXPECT_TRUE(errors_.empty());
  }
}

TEST(SipTransportMask, MasksCredentialsAndInlineKeys) {
  constexpr layer::masking whole = layer::masking::credentials;
  constexpr layer::masking secrets = layer::masking::credential_secrets;
  struct row {
    const char* in;
    layer::masking mode;
    const char* out;
  };
  const row rows[] = {
      {"Authorization: Digest response=\"ab\"\r\nX: y\r\n", whole, "Authorization: Digest *****\r\nX: y\r\n"},
      {"proxy-authorization: Digest a=b\r\n", whole, "proxy-authorization: Digest *****\r\n"},
      {"Authorization: Digest a=b\r\n", secrets, "Authorization: Digest a=b\r\n"},
      {"a=crypto:1 AES inline:KEY|2^20|1:1\r\n", secrets, "a=crypto:1 AES inline:*****|2^20|1:1\r\n"},
      {"a=crypto:1 A inline:K1 inline:K2\n", whole, "a=crypto:1 A inline:***** inline:*****\n"},
      {"plain", whole, "plain"},
      // Traffic records: a Digest keeps all but its response (RFC 7616
      // section 3.4: a digest of the password, open to offline guessing).
      {"Authorization: Digest username=\"me\", realm=\"r\", response=\"c0ffee\", nonce=\"n\"\r\n", secrets,
       "Authorization: Digest username=\"me\", realm=\"r\", response=\"*****\", nonce=\"n\"\r\n"},
      {"Proxy-Authorization: Digest response=c0ffee,username=me\r\n", secrets,
       "Proxy-Authorization: Digest response=*****,username=me\r\n"},
      {"Authorization: Digest RESPONSE = \"ab\"\r\n", secrets, "Authorization: Digest RESPONSE = \"*****\"\r\n"},
      {"Authorization: Digest realm=\"response=x\", response=\"ab\"\r\n", secrets,
       "Authorization: Digest realm=\"response=x\", response=\"*****\"\r\n"},
      {"Authorization: Digest realm=\"a\\\"b, response=no\", response=\"ab\"\r\n", secrets,
       "Authorization: Digest realm=\"a\\\"b, response=no\", response=\"*****\"\r\n"},
      {"Authorization: Digest response=\"unterminated\r\n", secrets, "Authorization: Digest response=\"*****\"\r\n"},
      // Basic is the password itself (RFC 7617); other schemes' tokens too.
      {"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n", secrets, "Authorization: Basic *****\r\n"},
      {"Proxy-Authorization: Bearer token\r\n", secrets, "Proxy-Authorization: Bearer *****\r\n"},
      // A folded header is one header (RFC 3261 section 7.3.1), and white
      // space may stand before the colon (HCOLON).
      {"Authorization: Digest username=\"me\",\r\n response=\"c0ffee\"\r\nX: y\r\n", secrets,
       "Authorization: Digest username=\"me\",\r\n response=\"*****\"\r\nX: y\r\n"},
      {"Authorization: Digest username=\"me\",\r\n\tresponse=\"c0ffee\"\r\nX: y\r\n", whole,
       "Authorization: Digest *****\r\nX: y\r\n"},
      {"Authorization : Digest response=\"ab\"\r\n", whole, "Authorization : Digest *****\r\n"},
      {"Authorization\t: Basic QQ==\r\n", secrets, "Authorization\t: Basic *****\r\n"},
      // RFC 7616 section 3.5: rspauth is a digest of the password as well.
      {"Authentication-Info: qop=auth, rspauth=\"6629fae4\", cnonce=\"c\"\r\n", secrets,
       "Authentication-Info: qop=auth, rspauth=\"*****\", cnonce=\"c\"\r\n"},
      {"proxy-authentication-info: rspauth=6629fae4\r\n", whole, "proxy-authentication-info: rspauth=*****\r\n"},
      // Only those headers.
      {"X-Authorization: Digest response=\"ab\"\r\n", whole, "X-Authorization: Digest response=\"ab\"\r\n"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(std_text(layer::mask_secrets(r.in, r.mode)), r.out) << r.in;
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

// On an IPv6-only network (a namespace whose loopback keeps only IPv6, with
// the NAT64 form of 127.0.0.1 as an address of its own), a request to
// 127.0.0.1 waits for the NAT64 detector and then leaves, on the wire, to
// the synthesized address 64:ff9b::7f00:1.
TEST(SipTransportNat64, Ipv6OnlyNetworkSendsToTheSynthesizedAddress) {
  const std::string missing = testing_support::run_in_network_namespace(
      {"ip link set lo up", "ip addr del 127.0.0.1/8 dev lo", "ip addr add 64:ff9b::7f00:1/128 dev lo nodad"}, [] {
        message_loop loop;
        low_latency::platform::communicator sockets;
        // A detector whose AAAA question never answers: no prefix until the
        // test installs one.
        nat64_detector detector(nat64_detector::aaaa_query([](auto_ptr<dns::request>&&, nat64_detector::aaaa_answer) {
          struct unanswered final : handle {};
          return auto_ptr<handle>(make_auto<unanswered>());
        }));
        platform_sip_network network(sockets, detector);
        layer::remote_host_table hosts;
        layer::transport_settings settings;
        settings.ipv6_enabled = true;
        layer::transport2 transport(network, hosts, settings, "n:");
        int errors = 0;
        transport.error = [&errors](auto_ptr<layer::abstract_transport::error_info>) { ++errors; };
        // The IPv4 peer as the NAT64 shows it.
        const int peer = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        ASSERT_EQ(::inet_pton(AF_INET6, "64:ff9b::7f00:1", &at.sin6_addr), 1);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        socklen_t length = sizeof at;
        ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length), 0);
        const std::string port = std::to_string(ntohs(at.sin6_port));
        auto_ptr<xml::tree> request = tree_of("OPTIONS sip:peer@127.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP x;branch=z9hG4bKn\n"
                                              "From: <sip:me@x>;tag=1\nTo: <sip:peer@127.0.0.1>\nCall-ID: n1\n"
                                              "CSeq: 1 OPTIONS\nContent-Length: 0\n\n");
        for (const auto& [key, value] : {std::pair<const char*, std::string>{"host", "127.0.0.1"},
                                         {"port", port}, {"transport", "udp"}}) {
          stable_string held{testing_support::view_of(value)};
          request->attributes.set(key, held);
        }
        transport.send(std::move(request));
        auto waiting = [&](int ms) {
          pollfd p{peer, POLLIN, 0};
          for (int i = 0; i < ms / 10; ++i) {
            message_loop::pump_for(10);
            if (::poll(&p, 1, 0) == 1) return true;
          }
          return false;
        };
        EXPECT_FALSE(waiting(200));  // no route until the detector knows the prefix
        EXPECT_EQ(network.nat64().state(), nat64_detector::detecting);
        ASSERT_TRUE(network.nat64().set_prefix(ipv6_groups{0x64, 0xff9b}, 96));
        ASSERT_TRUE(waiting(5000));
        std::string got(2048, '\0');
        const ssize_t n = ::recv(peer, got.data(), got.size(), 0);
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(got.rfind("OPTIONS sip:peer@127.0.0.1 SIP/2.0", 0), 0u) << got;
        EXPECT_EQ(errors, 0);
        ::close(peer);
      });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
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

// Registration agents reopen their channels only when this part of the
// settings changes: each row changes one thing of the channel part (or of
// the print and STUN part, which must not count).
TEST(SipTransportSettings, ChannelPartComparesAddressTlsSettingsAndFlags) {
  auto tls = [](u32 rsa_limit, string_const_ref suite) {
    auto options = make_shared<tls_options>();
    options->min_rsa_modulus_size_in_bits = rsa_limit;
    options->cipher_suites.push_back(tls_options::entry{string(suite), 0, 1});
    return shared_ptr<const tls_options>(options);
  };
  layer::transport_settings base;
  base.local_address = address::parse("192.0.2.1", 5060);
  base.tls_context = tls(1024, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");

  struct row {
    const char* what;
    void (*change)(layer::transport_settings&, decltype(tls)&);
    bool equal;
  };
  const row rows[] = {
      {"a copy", [](layer::transport_settings&, decltype(tls)&) {}, true},
      {"the same TLS settings in another record",
       [](layer::transport_settings& s, decltype(tls)& t) { s.tls_context = t(1024, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"); },
       true},
      {"user agent and STUN server",
       [](layer::transport_settings& s, decltype(tls)&) {
         s.user_agent = string("other");
         s.stun_server = address::parse("192.0.2.9", 3478);
         s.stun_no_change_test = true;
         s.print_flag = true;
       },
       true},
      {"local port", [](layer::transport_settings& s, decltype(tls)&) { s.local_address = address::parse("192.0.2.1", 5062); },
       false},
      {"no TLS context", [](layer::transport_settings& s, decltype(tls)&) { s.tls_context = nullptr; }, false},
      {"a TLS limit",
       [](layer::transport_settings& s, decltype(tls)& t) { s.tls_context = t(2048, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"); },
       false},
      {"a suite name",
       [](layer::transport_settings& s, decltype(tls)& t) { s.tls_context = t(1024, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"); },
       false},
      {"connect without domain", [](layer::transport_settings& s, decltype(tls)&) { s.connect_without_domain = true; }, false},
      {"accept any source", [](layer::transport_settings& s, decltype(tls)&) { s.accept_any_source = true; }, false},
      {"keep alive all", [](layer::transport_settings& s, decltype(tls)&) { s.keep_alive_all_destinations = true; }, false},
      {"IPv6", [](layer::transport_settings& s, decltype(tls)&) { s.ipv6_enabled = true; }, false},
  };
  for (const row& r : rows) {
    layer::transport_settings other = base;
    r.change(other, tls);
    EXPECT_EQ(base.channel_part_equal(other), r.equal) << r.what;
    EXPECT_EQ(other.channel_part_equal(base), r.equal) << r.what;
  }
  layer::transport_settings plain_a;
  layer::transport_settings plain_b;
  EXPECT_TRUE(plain_a.channel_part_equal(plain_b)) << "neither has a TLS context";
}

}  // namespace
}  // namespace orv::network::sip::testing
