// The transaction layer against sipp on loopback: client transactions to
// sipp's UAS scenario, server transactions for its UAC scenario and a
// failed INVITE whose 486 Timer G repeats until sipp acknowledges it. The
// layer runs on virtual time over a small UDP transport of the test (the
// product's transport is not part of this folder); sipp runs in real time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orv_sip_layer_test_support.h"
#include "orv_sip_printer.h"
#include "orv_test_files.h"

namespace orv::network::sip::testing {
namespace {

using dns::testing::peer_process;

// SIP over one UDP socket on 127.0.0.1: prints what the layer sends to the
// root's "host" and "port", reads datagrams into trees with the channel
// attributes set.
class udp_transport final : public layer::abstract_transport {
 public:
  udp_transport() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~udp_transport() override { ::close(socket_); }

  u16 port() const { return port_; }
  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  void do_send(auto_ptr<xml::tree>&& message) override {
    if (message_pre_send) message_pre_send(*message);
    string text;
    print_message(text, *message, print_options());
    const interned_names& n = interned_names::get();
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    ::inet_pton(AF_INET, std_text(message->attributes.get(n.host)).c_str(), &peer.sin_addr);
    peer.sin_port = htons(static_cast<u16>(std::stoi(std_text(message->attributes.get(n.port)))));
    ::sendto(socket_, text.data(), static_cast<size_t>(text.size()), 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof peer);
    sent.push_back(message->name == n.request ? std_text(message->attributes.get(n.method))
                                              : std_text(message->attributes.get(n.code)));
  }

  // Waits up to `timeout_ms` (real time) for one datagram and hands it up.
  void poll_once(int timeout_ms) {
    pollfd watched{socket_, POLLIN, 0};
    if (::poll(&watched, 1, timeout_ms) <= 0) return;
    char buffer[65536];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (n <= 0) return;
    auto_ptr<layer::message::raw_message> raw = read_datagram(std::string(buffer, static_cast<size_t>(n)));
    if (!raw || !raw->tree) return;
    const interned_names& names = interned_names::get();
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    const std::string port = std::to_string(ntohs(peer.sin_port));
    attribute(raw->tree->attributes, names.host).value = stable_string(host);
    attribute(raw->tree->attributes, names.port).value = stable_string(testing_support::view_of(port));
    attribute(raw->tree->attributes, names.transport).value = names.udp;
    received.push_back(raw->tree->name == names.request ? std_text(raw->tree->attributes.get(names.method))
                                                        : std_text(raw->tree->attributes.get(names.code)));
    if (raw->tree->name == names.request) {
      request_received(std::move(raw->tree));
    } else {
      response_received(std::move(raw->tree));
    }
  }

  std::vector<std::string> sent;
  std::vector<std::string> received;

 private:
  int socket_ = -1;
  u16 port_ = 0;
  shared_ptr<orv::message::dispatcher> none_;
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

class SipPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE_TOOL("sipp");
    auto_ptr<dns::testing::fake_transport> none = make_auto<dns::testing::fake_transport>();
    resolver_ = make_auto<dns::client>(auto_ptr<dns::transport>(std::move(none)));
    auto carrier = make_shared<udp_transport>();
    transport_ = carrier.get();
    layer_ = make_auto<layer::transaction>(*resolver_, shared_ptr<layer::abstract_transport>(std::move(carrier)),
                                           "peers");
    layer_->on_message_authenticate = layer::transaction::message_hook([](xml::tree&) {});
    layer_->on_request_error = layer::transaction::error_callback(
        [this](unsigned long id, shared_ptr<const error_stack>) { errors_.push_back("request#" + std::to_string(id)); });
    layer_->on_response_error = layer::transaction::error_callback(
        [this](unsigned long id, shared_ptr<const error_stack>) { errors_.push_back("response#" + std::to_string(id)); });
    sipp_port_ = dns::testing::free_port();
    ASSERT_NE(sipp_port_, 0);
  }

  void start_sipp(const std::vector<std::string>& arguments) {
    std::string command = "exec sipp -i 127.0.0.1 -p " + std::to_string(sipp_port_) + " -m 1 -timeout 20s -nostdin";
    for (const std::string& a : arguments) command += " " + a;
    command += " >" + files_.path() + "/sipp.log 2>&1";
    ASSERT_TRUE(sipp_.start({"sh", "-c", command}));
  }

  // Runs the loop (virtual time moves only through `tick`) until sipp ends;
  // its exit status, -2 when it did not end within 20 s of real time.
  int run_until_sipp_ends(const std::function<void()>& tick = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      transport_->poll_once(10);
      clock_.run_for(0);
      if (tick) tick();
      int code = 0;
      if (sipp_.has_exited(code)) return code;
    }
    return -2;
  }

  std::string sipp_log() {
    std::ifstream in(files_.path() + "/sipp.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A request of ours to sipp.
  auto_ptr<xml::tree> request(const std::string& method, const std::string& cseq, const std::string& to_tag) {
    const std::string ours = "127.0.0.1:" + std::to_string(transport_->port());
    const std::string theirs = "127.0.0.1:" + std::to_string(sipp_port_);
    auto_ptr<xml::tree> made = tree_of(method + " sip:service@" + theirs + " SIP/2.0\n" +
                                       "Via: SIP/2.0/UDP " + ours + "\n" +
                                       "From: <sip:orv@" + ours + ">;tag=orv1\n" +
                                       "To: <sip:service@" + theirs + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
                                       "\n" + "Call-ID: peers-1@127.0.0.1\n" + "CSeq: " + cseq + "\n" +
                                       "Contact: <sip:orv@" + ours + ">\n" + "Max-Forwards: 70\n" +
                                       "Content-Length: 0\n\n");
    const interned_names& n = interned_names::get();
    attribute(made->attributes, n.host).value = stable_string("127.0.0.1");
    const std::string port = std::to_string(sipp_port_);
    attribute(made->attributes, n.port).value = stable_string(testing_support::view_of(port));
    attribute(made->attributes, n.transport).value = n.udp;
    return made;
  }

  // Our answer to a request delivered by the layer.
  auto_ptr<xml::tree> answer(const xml::tree& to, const char* code) {
    auto_ptr<xml::tree> response;
    make_response(response, code, code[0] == '2' ? "OK" : (code[0] == '1' ? "Ringing" : "Busy Here"), to);
    const interned_names& n = interned_names::get();
    xml::tree& headers = child(*response, n.headers);
    param_entry(child(child(headers, n.to), n.params).attributes, "tag").value = stable_string("orv2");
    return response;
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  testing_support::temp_folder files_;
  auto_ptr<dns::client> resolver_;
  udp_transport* transport_ = nullptr;
  auto_ptr<layer::transaction> layer_;
  peer_process sipp_;
  u16 sipp_port_ = 0;
  std::vector<std::string> errors_;
};

TEST_F(SipPeers, ClientTransactionsCompleteACallWithSippAsServer) {
  start_sipp({"-sn", "uas"});
  std::string to_tag;
  std::vector<std::string> responses;
  bool acked = false;
  layer_->on_response = layer::transaction::message_callback([&](unsigned long id, auto_ptr<xml::tree> response) {
    responses.push_back(std::to_string(id) + ":" + std_text(response->attributes.get("code")));
    const interned_names& n = interned_names::get();
    if (id == 1 && std_text(response->attributes.get(n.code)) == "200" && !acked) {
      acked = true;
      to_tag = std_text(response->child(n.headers).child(n.to).child(n.params).attributes.get("tag"));
      // The ACK of a 2xx is the user's (RFC 3261 section 13.2.2.4), then BYE.
      auto_ptr<xml::tree> ack = request("ACK", "1 ACK", to_tag);
      param_entry(child(child(child(child(*ack, n.headers), n.via_list), n.via), n.params).attributes, "branch")
          .value = stable_string(layer::transaction::make_branch());
      transport_->do_send(std::move(ack));
      layer_->start_client_transaction(request("BYE", "2 BYE", to_tag));
    }
  });
  // sipp needs a moment to bind its port; the INVITE's retransmissions
  // (Timer A, moved on by hand below) cover a loss meanwhile.
  layer_->start_client_transaction(request("INVITE", "1 INVITE", ""));
  int ticks = 0;
  const int status = run_until_sipp_ends([&] {
    if (responses.empty() && ++ticks % 50 == 0) clock_.run_for(2000);
  });
  EXPECT_EQ(status, 0) << sipp_log() << "\nsent: " << joined(transport_->sent) << "\nreceived: " << joined(transport_->received);
  EXPECT_TRUE(acked);
  ASSERT_GE(responses.size(), 3u);
  EXPECT_EQ(responses.front(), "1:180");
  EXPECT_EQ(responses.back(), "2:200");
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
}

TEST_F(SipPeers, ServerTransactionsAnswerSippAsClient) {
  std::vector<std::pair<unsigned long, auto_ptr<xml::tree>>> requests;
  layer_->on_request = layer::transaction::message_callback([&](unsigned long id, auto_ptr<xml::tree> request) {
    requests.emplace_back(id, std::move(request));
  });
  start_sipp({"-sn", "uac", "-s", "service", "127.0.0.1:" + std::to_string(transport_->port())});
  std::vector<std::string> seen;
  const int status = run_until_sipp_ends([&] {
    for (auto& [id, request] : requests) {
      const std::string method = std_text(request->attributes.get("method"));
      seen.push_back(method + "#" + std::to_string(id));
      if (method == "INVITE") {
        layer_->send_server_response(static_cast<u32>(id), answer(*request, "180"));
        auto_ptr<xml::tree> ok = answer(*request, "200");
        const std::string contact = "<sip:orv@127.0.0.1:" + std::to_string(transport_->port()) + ">";
        child(*ok, interned_names::get().headers).children.emplace_back(stable_string("Contact"),
                                                                           stable_string(testing_support::view_of(contact)));
        layer_->send_server_response(static_cast<u32>(id), std::move(ok));
      } else if (method == "BYE") {
        layer_->send_server_response(static_cast<u32>(id), answer(*request, "200"));
      }
    }
    requests.clear();
  });
  EXPECT_EQ(status, 0) << sipp_log() << "\nsent: " << joined(transport_->sent) << "\nreceived: " << joined(transport_->received);
  EXPECT_EQ(joined(seen), "INVITE#1 ACK#0 BYE#2");
  // 100 Trying came from the layer before the user said anything.
  ASSERT_FALSE(transport_->sent.empty());
  EXPECT_EQ(transport_->sent.front(), "100");
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
}

TEST_F(SipPeers, FailureResponseRepeatsUntilSippAcknowledges) {
  // sipp sends an INVITE, takes our 486 and acknowledges it half a second
  // later; meanwhile Timer G (on virtual time) repeats the 486, which sipp
  // absorbs as a retransmission.
  const std::string scenario = files_.path() + "/busy.xml";
  std::ofstream(scenario) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="busy twice">
  <send retrans="500"><![CDATA[
INVITE sip:service@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:service@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="100" optional="true"/>
  <recv response="486"/>
  <pause milliseconds="500"/>
  <send><![CDATA[
ACK sip:service@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
  <pause milliseconds="300"/>
</scenario>
)";
  std::vector<std::pair<unsigned long, auto_ptr<xml::tree>>> requests;
  int acks_delivered = 0;
  layer_->on_request = layer::transaction::message_callback([&](unsigned long id, auto_ptr<xml::tree> request) {
    acks_delivered += id == 0;
    requests.emplace_back(id, std::move(request));
  });
  start_sipp({"-sf", scenario, "127.0.0.1:" + std::to_string(transport_->port())});
  bool answered = false;
  int ticks = 0;
  const int status = run_until_sipp_ends([&] {
    for (auto& [id, request] : requests) {
      if (id != 0 && !answered) {
        answered = true;
        layer_->send_server_response(static_cast<u32>(id), answer(*request, "486"));
      }
    }
    requests.clear();
    // Timer G on virtual time, once, before sipp's ACK comes.
    if (answered && ++ticks == 5) clock_.run_for(2000);
  });
  EXPECT_EQ(status, 0) << sipp_log() << "\nsent: " << joined(transport_->sent) << "\nreceived: " << joined(transport_->received);
  EXPECT_EQ(joined(transport_->sent), "100 486 486");
  EXPECT_EQ(joined(transport_->received), "INVITE ACK");
  EXPECT_EQ(acks_delivered, 0);  // the transaction absorbed the ACK
  // The ACK was absorbed by the transaction (now confirmed; Timer I ends it).
  clock_.run_for(5000);
  EXPECT_EQ(layer_->server_count(), 0);
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
}

}  // namespace
}  // namespace orv::network::sip::testing
