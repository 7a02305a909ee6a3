#include "orv_net_connection2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "orv_communicator_peers.h"
#include "orv_communicator_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_socket_error.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

constexpr u32 kConnectionPatienceMs = 10000;
constexpr i32 kConnectionTag = 0;          // every owner passes 0
using announcement = std::pair<u32, u32>;  // state, end reason

// An owner: records (state, end reason) at every announcement, arming the
// state notifier again each time, and counts its readiness callbacks.
struct connection_owner {
  explicit connection_owner(connection2& watched) : connection(watched) { arm(); }

  void arm() {
    connection.state_notifier().set_pending(make_fun_message(ORV_HERE, [this] {
      announced.emplace_back(connection.state(), connection.end_reason());
      arm();
    }));
  }
  callback<void(int)> on_read(int& count) {
    return [&count](int tag) {
      EXPECT_EQ(tag, kConnectionTag);
      ++count;
    };
  }
  bool wait_for(const announcement& last) {
    return message_loop::run_until(
        [&] { return connection.state() == last.first && !announced.empty() && announced.back() == last; },
        kConnectionPatienceMs);
  }
  error_stack errors() const {
    error_stack out;
    connection.copy_errors(out);
    return out;
  }

  connection2& connection;
  std::vector<announcement> announced;
};

class Connection2Test : public ::testing::Test {
 protected:
  Connection2Test() : comm_(options()) {}

  communicator2::construction_options options() {
    communicator2::construction_options chosen;
    chosen.engine = engine_;
    chosen.detector = make_shared<communicator_testing::scripted_detector>();
    return chosen;
  }

  message_loop loop_;
  shared_ptr<low_latency::platform::communicator> engine_ = make_shared<low_latency::platform::communicator>();
  communicator_testing::scripted_communicator comm_;
};

TEST(Connection2Names, StatesAndEndReasons) {
  EXPECT_EQ(std_text(connection2::format_state(0)), "Not Connected");
  EXPECT_EQ(std_text(connection2::format_state(1)), "Connecting");
  EXPECT_EQ(std_text(connection2::format_state(2)), "Connected");
  EXPECT_EQ(std_text(connection2::format_state(3)), "Disconnecting");
  EXPECT_EQ(std_text(connection2::format_state(4)), "!!!");
  EXPECT_EQ(std_text(connection2::format_disconnect_reason(0)), "Disconnected");
  EXPECT_EQ(std_text(connection2::format_disconnect_reason(1)), "Disconnected by Peer");
  EXPECT_EQ(std_text(connection2::format_disconnect_reason(2)), "Error");
  EXPECT_EQ(std_text(connection2::format_disconnect_reason(3)), "!!!");
}

TEST_F(Connection2Test, FailuresEndWithReasonErrorAndKeepTheirCause) {
  const address nowhere = testing::address_at("127.0.0.1", testing_support::unused_loopback_tcp_port());
  struct failure_case {
    const char* what;
    u32 security;
    const char* note;
    bool socket_kept;
  };
  const failure_case cases[] = {
      // No chain for this security kind: nothing was made.
      {"socket creation refused", 4, "_comm.create_socket()", false},
      // The refused connect reaches the connected handler: no note of its
      // own, the socket's errors follow.
      {"connection refused", stream_socket_options::security_plain, "", true},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.what);
    connection2 connection(comm_);
    connection_owner owner(connection);
    stream_socket_options chosen;
    chosen.security = c.security;
    connection.connect(address(), nowhere, chosen);
    ASSERT_TRUE(owner.wait_for({connection2::not_connected, connection2::error}));
    message_loop::pump_for(10);
    // Changes within one turn of the loop reach the owner as one message:
    // a creation refused at once shows only the end.
    const std::vector<announcement> seen =
        c.socket_kept ? std::vector<announcement>{{connection2::connecting, connection2::disconnected},
                                                  {connection2::not_connected, connection2::error}}
                      : std::vector<announcement>{{connection2::not_connected, connection2::error}};
    EXPECT_EQ(owner.announced, seen);
    const error_stack errors = owner.errors();
    ASSERT_GE(errors.size(), 1);
    EXPECT_EQ(errors[0].domain, &generic_error::domain());
    EXPECT_EQ(errors[0].code, generic_error::subcomponent_failure);
    EXPECT_EQ(std_text(errors[0].note), c.note);
    if (c.socket_kept) {
      ASSERT_GE(errors.size(), 2);
      EXPECT_EQ(errors[1].domain, &socket_error::domain());
      EXPECT_EQ(errors[1].code, socket_error::cannot_connect);
      EXPECT_GE(connection.socket_id(), 0);
    } else {
      EXPECT_EQ(errors.size(), 1);
      EXPECT_EQ(connection.socket_id(), -1);
    }
    // A late failure in state 0 records nothing; reset announces nothing.
    u8 buffer[4];
    EXPECT_EQ(connection.read(buffer), 0);
    connection.reset();
    message_loop::pump_for(10);
    EXPECT_EQ(owner.announced, seen);
    EXPECT_EQ(connection.socket_id(), -1);
  }
}

TEST_F(Connection2Test, CarriesBytesAndEndsByPeerOrByOwner) {
  communicator_testing::loopback_listener peer;
  connection2 connection(comm_);
  connection_owner owner(connection);
  connection.connect(address(), peer.target(), stream_socket_options{});
  ASSERT_TRUE(owner.wait_for({connection2::connected, connection2::disconnected}));
  EXPECT_EQ(owner.announced.size(), 2u);

  int writable = 0;
  connection.notify_can_write(owner.on_read(writable));
  ASSERT_TRUE(message_loop::run_until([&] { return writable == 1; }, kConnectionPatienceMs));
  EXPECT_EQ(connection.write(testing_support::bytes_of("BYE")), 3);

  // A second request before the first fired only replaces its message.
  int first = 0;
  int second = 0;
  connection.notify_can_read(owner.on_read(first));
  connection.notify_can_read(owner.on_read(second));
  ASSERT_EQ(::send(peer.connection(), "200", 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(message_loop::run_until([&] { return second == 1; }, kConnectionPatienceMs));
  message_loop::pump_for(10);
  EXPECT_EQ(first, 0);
  u8 buffer[8];
  EXPECT_EQ(connection.read(buffer), 3);

  // The peer's end: the waiting reader is woken, reads nothing, and the
  // connection ends "Disconnected by Peer" without errors.
  int woken = 0;
  connection.notify_can_read(owner.on_read(woken));
  char received[3];
  ASSERT_EQ(::recv(peer.connection(), received, 3, MSG_WAITALL), 3);  // unread bytes would make it a reset
  peer.close_connection();
  // (Readiness may come before the end shows: read and ask again.)
  const auto step = [&] {
    if (woken == 0) return false;
    woken = 0;
    EXPECT_EQ(connection.read(buffer), 0);
    if (connection.state() == connection2::connected) connection.notify_can_read(owner.on_read(woken));
    return connection.state() == connection2::not_connected;
  };
  ASSERT_TRUE(message_loop::run_until([&step] { return step(); }, kConnectionPatienceMs));
  ASSERT_TRUE(owner.wait_for({connection2::not_connected, connection2::disconnected_by_peer}));
  EXPECT_TRUE(owner.errors().empty());
  // Reading after the end gives nothing and records nothing.
  EXPECT_EQ(connection.read(buffer), 0);

  // The owner's own disconnect keeps the reason 0 and posts once; in state
  // 0 it changes nothing.
  communicator_testing::loopback_listener other;
  connection.connect(address(), other.target(), stream_socket_options{});
  ASSERT_TRUE(owner.wait_for({connection2::connected, connection2::disconnected}));
  connection.disconnect();
  connection.disconnect();
  message_loop::pump_for(10);
  EXPECT_EQ(owner.announced.back(), (announcement{connection2::not_connected, connection2::disconnected}));
  EXPECT_EQ(owner.announced.size(), 6u);
}

// A read request still outstanding when the owner disconnected belongs to
// the old socket: after the next connect, a new request must reach the new
// socket (it used to be swallowed, and the owner never heard of data).
TEST_F(Connection2Test, AReconnectedConnectionAsksForReadinessAgain) {
  communicator_testing::loopback_listener first_peer;
  connection2 connection(comm_);
  connection_owner owner(connection);
  connection.connect(address(), first_peer.target(), stream_socket_options{});
  ASSERT_TRUE(owner.wait_for({connection2::connected, connection2::disconnected}));
  int readable = 0;
  connection.notify_can_read(owner.on_read(readable));
  connection.disconnect();

  communicator_testing::loopback_listener second_peer;
  connection.connect(address(), second_peer.target(), stream_socket_options{});
  ASSERT_TRUE(owner.wait_for({connection2::connected, connection2::disconnected}));
  connection.notify_can_read(owner.on_read(readable));
  ASSERT_EQ(::send(second_peer.connection(), "NOTIFY", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(message_loop::run_until([&] { return readable == 1; }, kConnectionPatienceMs));
  u8 buffer[8];
  EXPECT_EQ(connection.read(buffer), 6);
}

TEST_F(Connection2Test, StartingTlsOnAPlainSocketFailsTheConnection) {
  communicator_testing::loopback_listener peer;
  connection2 connection(comm_);
  connection_owner owner(connection);
  connection.connect(address(), peer.target(), stream_socket_options{});
  ASSERT_TRUE(owner.wait_for({connection2::connected, connection2::disconnected}));
  connection.start_sasl_handshake();
  EXPECT_EQ(connection.state(), connection2::not_connected);
  EXPECT_EQ(connection.end_reason(), connection2::error);
  const error_stack errors = owner.errors();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(std_text(errors[0].note), "_comm.start_sasl_handshake()");
}

}  // namespace
}  // namespace orv::network
