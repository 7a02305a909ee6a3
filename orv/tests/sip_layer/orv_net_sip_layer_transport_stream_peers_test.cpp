// The TCP and TLS channels against real peers on loopback: sipp over TCP
// (-t t1) answering OPTIONS, and the same sipp behind socat's TLS listener
// with a certificate this test makes for the SIP domain example.test. The
// server is checked against the domain with and without SNI; a domain the
// certificate does not name is refused either way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_stream_channel.h"
#include "orv_pem.h"
#include "orv_net_socket_error.h"
#include "orv_sip_error.h"
#include "orv_sip_test_messages.h"
#include "orv_sip_tree.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_support.h"

namespace orv::network::sip::testing {
namespace {

using dns::testing::peer_process;
using testing_support::std_text;

// Whether something accepts TCP connections on 127.0.0.1:`port`, asked
// for up to 5 s.
bool stream_peer_listening(u16 port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(probe);
    if (up) return true;
    message_loop::pump_for(20);
  }
  return false;
}

class SipStreamPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ORV_REQUIRE_TOOL("sipp");
    sipp_port_ = testing_support::unused_loopback_tcp_port();
    ASSERT_NE(sipp_port_, 0);
    const std::string scenario = files_.path() + "/answer.xml";
    std::ofstream(scenario) << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                               "<scenario name=\"answer OPTIONS\">\n<recv request=\"OPTIONS\"/>\n<send><![CDATA[\n"
                               "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]sipp[call_number]\n"
                               "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n</scenario>\n";
    const std::string command = "exec sipp -t t1 -i 127.0.0.1 -p " + std::to_string(sipp_port_) + " -sf " +
                                scenario + " -timeout 30s -nostdin >" + files_.path() + "/sipp.log 2>&1";
    ASSERT_TRUE(sipp_.start({"sh", "-c", command}));
    ASSERT_TRUE(stream_peer_listening(sipp_port_)) << log("sipp.log");
    network_.set_stream_communicator(&comm_);
  }

  std::string log(const char* name) {
    std::ifstream in(files_.path() + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void make_transport() {
    channel_.reset();
    transport_ = make_auto<layer::transport2>(network_, hosts_, settings_, "p:");
    transport_->response_received = [this](auto_ptr<xml::tree> m) {
      codes_.push_back(std_text(m->attributes.get("code")) + "/" + std_text(m->attributes.get("transport")));
    };
    transport_->error = [this](auto_ptr<layer::abstract_transport::error_info> e) {
      codes_.push_back("error " + std::to_string(e->error[0].code));
    };
  }

  auto_ptr<xml::tree> options(u16 port, const char* transport, const std::string& id) {
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    auto_ptr<xml::tree> made =
        tree_of("OPTIONS sip:service@" + peer + " SIP/2.0\nVia: SIP/2.0/TCP x;branch=z9hG4bK" + id +
                "\nFrom: <sip:orv@example.test>;tag=1\nTo: <sip:service@" + peer + ">\nCall-ID: " + id +
                "\nCSeq: 1 OPTIONS\nMax-Forwards: 70\nContent-Length: 0\n\n");
    const interned_names& n = interned_names::get();
    xml::tree& via = child(child(child(*made, n.headers), n.via_list), n.via);
    via.attributes.erase(via.attributes.find_index(n.host));
    const std::string port_text = std::to_string(port);
    attribute(made->attributes, n.host).value = stable_string("127.0.0.1");
    attribute(made->attributes, n.port).value = stable_string(testing_support::view_of(port_text));
    attribute(made->attributes, n.transport).value = stable_string(transport);
    return made;
  }

  bool wait_for_outcome() {
    return message_loop::run_until([this] { return !codes_.empty() || (channel_ && !channel_->goal().info->error.empty()); },
                                   10000);
  }

  testing_support::temp_folder files_;
  peer_process sipp_;
  u16 sipp_port_ = 0;
  message_loop loop_;
  platform::communicator2 comm_;
  platform_sip_network network_{comm_.engine(), comm_.nat64()};
  layer::remote_host_table hosts_;
  layer::transport_settings settings_;
  auto_ptr<layer::transport2> transport_;
  auto_ptr<layer::stream_channel1> channel_;
  std::vector<std::string> codes_;
};

TEST_F(SipStreamPeers, OptionsOverTcpToSipp) {
  make_transport();
  transport_->send(options(sipp_port_, "TCP", "tcp-1"));
  ASSERT_TRUE(wait_for_outcome()) << log("sipp.log");
  EXPECT_EQ(codes_, std::vector<std::string>{"200/tcp"}) << log("sipp.log");
}

TEST_F(SipStreamPeers, TlsChecksTheServerAgainstTheSipDomainWithOrWithoutSni) {
  ORV_REQUIRE_TOOL("socat");
  ORV_REQUIRE_TOOL("openssl");
  // A test CA and a server certificate for example.test under it.
  const std::string dir = files_.path();
  const std::string make =
      "cd " + dir + " && (printf 'subjectAltName=DNS:example.test\\nextendedKeyUsage=serverAuth\\n' >leaf.ext && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=orv-test-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
      "-subj /CN=example.test && "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext "
      "-out leaf.pem) >openssl.log 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << log("openssl.log");
  const std::string ca = testing_support::file_content(dir + "/ca.pem");
  auto store = make_shared<shared_certificate_store>();
  const public_key_cryptography::pem::binary_data decoded = public_key_cryptography::pem::decode(testing_support::view_of(ca));
  using public_key_cryptography::certificate_store;
  ASSERT_TRUE(store->store.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates))
                  .add_der(decoded.items[0].data.ref()));
  comm_.set_certificate_store(store);

  const u16 tls_port = testing_support::unused_loopback_tcp_port();
  peer_process socat;
  ASSERT_TRUE(socat.start({"socat", "OPENSSL-LISTEN:" + std::to_string(tls_port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                                        dir + "/leaf.pem,key=" + dir + "/leaf.key,verify=0",
                           "TCP:127.0.0.1:" + std::to_string(sipp_port_)}));
  ASSERT_TRUE(stream_peer_listening(tls_port));

  struct row {
    const char* domain;
    bool without_domain;
    const char* outcome;
  };
  const row rows[] = {
      {"example.test", false, "200/tls"},
      {"example.test", true, "200/tls"},
      {"other.test", true, "refused"},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.domain) + (r.without_domain ? " without SNI" : " with SNI"));
    settings_.connect_without_domain = r.without_domain;
    codes_.clear();
    make_transport();
    auto_ptr<layer::target> goal = make_auto<layer::target>();
    address where = address::parse("127.0.0.1", tls_port);
    where.port = tls_port;
    where.certificate_name = r.domain;
    goal->destinations.push_back(layer::destination{where, 0, 0, 86400});
    goal->info = make_auto<layer::abstract_transport::error_info>();
    goal->info->transport = "tls";
    channel_ = make_auto<layer::stream_channel1>(*transport_, std::move(goal), layer::stream_channel1::kind_tls,
                                                 address(), false);
    channel_->send(options(tls_port, "tls", "tls-" + std::to_string(++n)));
    ASSERT_TRUE(wait_for_outcome()) << log("sipp.log");
    if (std::string(r.outcome) == "refused") {
      EXPECT_TRUE(codes_.empty());
      const error_stack& errors = channel_->goal().info->error;
      bool bad_certificate = false;
      for (const error_stack::entry& each : errors.entries()) {
        bad_certificate = bad_certificate || (each.domain == &socket_error::domain() &&
                                              each.code == socket_error::bad_server_certificate);
      }
      EXPECT_TRUE(bad_certificate);
    } else {
      EXPECT_EQ(codes_, std::vector<std::string>{r.outcome}) << log("sipp.log");
    }
  }
}

}  // namespace
}  // namespace orv::network::sip::testing
