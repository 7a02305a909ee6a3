// The shared connection over a real TCP connection to a scripted relay end
// (siplib/tests/peers/msrp_relay_end.py) that writes crafted bytes: split
// writes, two packets in one write, a line of hyphens inside a body, a SEND
// for a session we do not have, then bytes that are not MSRP. tshark
// dissects everything that went both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Msrp_Capture.h"
#include "Msrp_TestSupport.h"
#include "Msrp_Shared.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "orv_net_sip_layer_stream_connection.h"
#include "orv_pem.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace {

using namespace Msrp::Core;
namespace ts = orv::testing_support;

constexpr const char* kPeersOurUri = "msrp://127.0.0.1:2855/ours0000000000b;tcp";
constexpr const char* kPeersTheirUri = "msrp://192.0.2.9:7000/theirs;tcp";
constexpr orv::u32 kPeersPatienceMs = 10000;

std::string scriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string peerSend(const std::string& id, const char* to, const std::string& body) {
  return Msrp::Testing::sendPacket(id, to, kPeersTheirUri, body);
}

TEST(MsrpSharedPeers, CraftedBytesFromARealRelayEnd) {
  ORV_REQUIRE_TOOL("python3");
  ORV_REQUIRE_TOOL("tshark");
  orv::message_loop loop;
  orv::network::platform::communicator2 comm;
  ts::temp_folder files;
  const orv::u16 port = ts::unused_loopback_tcp_port();

  const std::string a = peerSend("aaaa1111", kPeersOurUri, "split in three writes");
  const std::string b = peerSend("bbbb2222", kPeersOurUri, "first of two");
  const std::string c = peerSend("cccc3333", kPeersOurUri, "second of two");
  const std::string d = peerSend("dddd4444", kPeersOurUri, "fake\r\n-------eeee5555$\r\nend line");
  const std::string lost = peerSend("ffff6666", "msrp://127.0.0.1:2855/gone;tcp", "nobody");
  const std::string script = "[{\"send\": " + scriptString(a.substr(0, 20)) + "}, {\"pause_ms\": 50}, {\"send\": " +
                             scriptString(a.substr(20, 60)) + "}, {\"pause_ms\": 50}, {\"send\": " +
                             scriptString(a.substr(80)) + "}, {\"pause_ms\": 50}, {\"send\": " + scriptString(b + c) +
                             "}, {\"pause_ms\": 50}, {\"send\": " + scriptString(d + lost) +
                             "}, {\"expect\": \"MSRP ffff6666 481 Session Does Not Exist\"},"
                             " {\"expect\": \"-------ours7777$\\r\\n\"}, {\"send\": \"NOT MSRP AT ALL\\r\\n\"}]";
  ts::put_file(files.at("script.json"), script);
  ts::spawned_tool relayEnd({Msrp::Testing::pythonProgram(), std::string(SIPLIB_TEST_PEERS_DIR) + "/msrp_relay_end.py",
                             std::to_string(port), files.at("script.json")},
                            files.at("relay.log"));
  ASSERT_TRUE(relayEnd.started());
  ASSERT_TRUE(Msrp::Testing::waitForFileText(files.at("relay.log"), "ready", kPeersPatienceMs));

  auto capture = std::make_shared<Msrp::Testing::TcpCapture>();
  auto shared = orv::make_shared<Shared>(
      Msrp::Testing::recordingConnection(orv::network::sip::layer::make_stream_connection(comm), capture),
      Msrp::Testing::oneRelay(("127.0.0.1:" + std::to_string(port)).c_str()), "peers:");
  Shared::Observer observer(shared);
  Msrp::Testing::RecordingEndpoint ours{kPeersOurUri};
  shared->add(ours);
  shared->connConnect();
  ASSERT_TRUE(orv::message_loop::run_until([&] { return ours.received.size() == 4; }, kPeersPatienceMs));
  std::vector<std::string> bodies;
  for (const auto& message : ours.received) bodies.push_back(ts::std_text(message->asRequest()->body));
  EXPECT_EQ(bodies, (std::vector<std::string>{"split in three writes", "first of two", "second of two",
                                               "fake\r\n-------eeee5555$\r\nend line"}));

  auto answer = newRequest("SEND");
  answer->transactionId = "ours7777";
  ASSERT_TRUE(parsePath(kPeersTheirUri, answer->toPath));
  ASSERT_TRUE(parsePath(kPeersOurUri, answer->fromPath));
  answer->messageId = "m-ours7777";
  answer->byteRange = {1, 5, 5};
  answer->body = "Hello";
  ASSERT_TRUE(answer->contentType.parse("text/plain"));
  shared->send(std::move(answer));
  ASSERT_TRUE(orv::message_loop::run_until([&] { return shared->state() == Shared::State::Error; }, kPeersPatienceMs));
  EXPECT_EQ(ts::std_text(shared->lastError().message), "Framing error. Received packet doesn't start with MSRP.");
  ASSERT_TRUE(Msrp::Testing::waitForFileText(files.at("relay.log"), "done", kPeersPatienceMs)) << ts::file_content(files.at("relay.log"));
  shared->remove(ours);

  capture->save(files.at("msrp.pcap"));
  const Msrp::Testing::Dissection seen = Msrp::Testing::dissect(files.at("msrp.pcap"));
  ASSERT_TRUE(seen.ran) << seen.output;
  EXPECT_EQ(seen.problems, "") << seen.output;
  EXPECT_EQ(seen.startLines,
            (std::vector<std::string>{"MSRP aaaa1111 SEND", "MSRP bbbb2222 SEND", "MSRP cccc3333 SEND",
                                      "MSRP dddd4444 SEND", "MSRP ffff6666 SEND",
                                      "MSRP ffff6666 481 Session Does Not Exist", "MSRP ours7777 SEND"}))
      << seen.output;
}

// "msrps": TLS from the start, the relay's chain checked against the
// configured IP literal with the trusted roots; what nothing vouches for is
// refused (openssl s_server with the test PKI of testdata/x509-trust).
TEST(MsrpSharedPeers, TlsRelayIsCheckedAgainstItsConfiguredAddress) {
  ORV_REQUIRE_TOOL("openssl");
  const std::string pki = std::string(ORV_TESTDATA_DIR) + "/x509-trust/";
  struct Case {
    const char* what;
    const char* leaf;
    bool trustRoot;
    bool connects;
  };
  const Case cases[] = {
      {"a chain for 127.0.0.1", "ipleaf.pem", true, true},
      {"a chain for another name", "leaf.pem", true, false},
      {"a chain nothing vouches for", "ipleaf.pem", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orv::message_loop loop;
    orv::network::platform::communicator2 comm;
    auto store = orv::make_shared<orv::network::shared_certificate_store>();
    if (c.trustRoot) {
      using orv::public_key_cryptography::certificate_store;
      const auto decoded = orv::public_key_cryptography::pem::decode(ts::view_of(ts::file_content(pki + "root.pem")));
      ASSERT_TRUE(store->store.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates))
                      .add_der(decoded.items[0].data.ref()));
    }
    comm.set_certificate_store(store);
    ts::temp_folder files;
    const orv::u16 port = ts::unused_loopback_tcp_port();
    ts::spawned_tool server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                             pki + c.leaf, "-cert_chain", pki + "int.pem", "-key", pki + "leaf.key"},
                            files.at("server.log"));
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(Msrp::Testing::waitForFileText(files.at("server.log"), "ACCEPT", kPeersPatienceMs));

    auto shared = orv::make_shared<Shared>(orv::network::sip::layer::make_stream_connection(comm),
                                           Msrp::Testing::oneRelay(("127.0.0.1:" + std::to_string(port)).c_str(), true),
                                           "tls:");
    Shared::Observer observer(shared);
    shared->connConnect();
    ASSERT_TRUE(orv::message_loop::run_until(
        [&] { return shared->state() == Shared::State::Connected || shared->state() == Shared::State::Error; },
        kPeersPatienceMs));
    EXPECT_EQ(shared->state() == Shared::State::Connected, c.connects) << ts::file_content(files.at("server.log"));
  }
}

}  // namespace
