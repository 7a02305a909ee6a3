// The STUN codec against a real server: coturn's turnserver on 127.0.0.1
// (a free port, its own database and log in a temporary folder, ended by its
// process id). A Binding request learns our own address as
// XOR-MAPPED-ADDRESS; a TURN Allocate is challenged (401 with REALM and
// NONCE), then succeeds with long-term credentials, and the server's
// MESSAGE-INTEGRITY checks with the same key.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "orv_net_stun.h"
#include "orv_test_coturn.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

using stun_coturn_socket = testing_support::coturn_socket;
using stun_coturn_server = testing_support::coturn_server;

// Sends `request` (rebuilt with a fresh transaction id for each try) until
// a response with one of the ids sent comes, for at most ten seconds: the
// server needs a moment to open its port.
bool stun_coturn_transact(const stun_coturn_socket& socket, u16 server, stun::message request,
                          const std::function<void(const stun::message&, array<u8>&)>& encode,
                          stun::message& response, array<u8>& integrity) {
  std::vector<std::string> outstanding;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    stun::new_transaction_id(request);
    outstanding.emplace_back(reinterpret_cast<const char*>(request.transaction_id()), 12);
    array<u8> wire;
    encode(request, wire);
    socket.send_to(server, wire);
    const std::vector<u8> answer = socket.receive(100);
    if (answer.empty()) continue;
    if (!stun::is_message(answer.data(), static_cast<i32>(answer.size()))) return false;
    if (!stun::parse_message(response, integrity, answer.data(), static_cast<i32>(answer.size()))) return false;
    for (const std::string& id : outstanding) {
      if (id == std::string(reinterpret_cast<const char*>(response.transaction_id()), 12)) return true;
    }
  }
  return false;
}

std::string stun_coturn_text(const stun::message& m, u16 type) {
  const stun::attribute_ref at = stun::find_attribute(m.attributes.ref(), type);
  string out;
  if (!stun::get_text(out, m.attributes.ref(), at.offset + 4, at.length)) return "";
  return std_text(out);
}

bool stun_coturn_address(const stun::message& m, u16 type, address& out) {
  const stun::attribute_ref at = stun::find_attribute(m.attributes.ref(), type);
  if (!stun::parse_address_attribute(out, m.attributes.ref(), at.offset + 4, at.length)) return false;
  return stun::xor_mapped_address(out, m.cookie_and_id);
}

TEST(StunCoturn, BindingLearnsTheMappedAddress) {
  ORV_REQUIRE_TOOL("turnserver");
  const stun_coturn_server server;
  ASSERT_TRUE(server.started());
  const stun_coturn_socket socket;
  stun::message request;
  stun::message response;
  array<u8> integrity;
  ASSERT_TRUE(stun_coturn_transact(
      socket, server.port(), request,
      [](const stun::message& m, array<u8>& out) { stun::write_message(m, out, true); }, response, integrity));
  EXPECT_EQ(response.type_class, stun::message_class::success);
  address mapped;
  ASSERT_TRUE(stun_coturn_address(response, stun::attribute_type::xor_mapped_address, mapped));
  EXPECT_EQ(std_text(mapped.format()), "127.0.0.1:" + std::to_string(socket.port));
}

TEST(StunCoturn, AllocateWithLongTermCredentials) {
  ORV_REQUIRE_TOOL("turnserver");
  const stun_coturn_server server;
  ASSERT_TRUE(server.started());
  const stun_coturn_socket socket;
  stun::message allocate;
  allocate.method = 3;
  stun::set_uint32(allocate.attributes, stun::attribute_type::requested_transport, 17u << 24);
  stun::message challenge;
  array<u8> integrity;
  ASSERT_TRUE(stun_coturn_transact(
      socket, server.port(), allocate,
      [](const stun::message& m, array<u8>& out) { stun::write_message(m, out, true); }, challenge, integrity));
  ASSERT_EQ(challenge.type_class, stun::message_class::error);
  stun::error_info error;
  const stun::attribute_ref code = stun::find_attribute(challenge.attributes.ref(), stun::attribute_type::error_code);
  ASSERT_TRUE(stun::get_error_info(error, challenge.attributes.ref(), code.offset + 4, code.length));
  EXPECT_EQ(error.error_class * 100 + error.number, 401u);
  const std::string realm = stun_coturn_text(challenge, stun::attribute_type::realm);
  const std::string nonce = stun_coturn_text(challenge, stun::attribute_type::nonce);
  EXPECT_EQ(realm, "example.org");
  ASSERT_FALSE(nonce.empty());

  // The password as typed holds a soft hyphen, which SASLprep removes: the
  // key is the server's.
  stun::set_text(allocate.attributes, stun::attribute_type::username, "alice");
  stun::set_text(allocate.attributes, stun::attribute_type::realm, realm.c_str());
  stun::set_text(allocate.attributes, stun::attribute_type::nonce, nonce.c_str());
  stun::message response;
  ASSERT_TRUE(stun_coturn_transact(
      socket, server.port(), allocate,
      [&](const stun::message& m, array<u8>& out) {
        ASSERT_TRUE(stun::write_message_long_term(m, out, realm.c_str(), "alice", "wonder\xC2\xADland", true));
      },
      response, integrity));
  ASSERT_EQ(response.type_class, stun::message_class::success) << std_text(stun::to_string(response));
  address relayed;
  ASSERT_TRUE(stun_coturn_address(response, stun::attribute_type::xor_relayed_address, relayed));
  EXPECT_EQ(relayed.ipv4, 0x7F000001u);
  EXPECT_NE(relayed.port, 0);
  EXPECT_EQ(stun::check_integrity(response, integrity.ref(), realm.c_str(), "alice", "wonderland"),
            stun::integrity_result::long_term);
  EXPECT_EQ(stun::check_integrity(response, integrity.ref(), realm.c_str(), "alice", "wonderlant"),
            stun::integrity_result::mismatch);
}

}  // namespace
}  // namespace orv::network
