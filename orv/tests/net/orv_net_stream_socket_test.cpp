/*
 * Runs TCP streams between two ends in one process and checks connecting, accepting, carrying
 * bytes, half-closing, failures and socket options. The network threads keep the flags of the
 * sockets up to date; the test thread reads and writes without blocking and, on would_block, waits
 * for the matching flag to clear before it tries again. Unsupported options yield a null socket
 * and a logged reason, whereas failures of the system yield a socket that carries the error.
 */
#include "orv_net_stream_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_test_support.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"
#include "orv_win_error.h"

namespace orv::network::low_latency {
namespace {

using testing::at;
using testing::bytes_of;
using testing::eventually;
using testing::fake_owner;
using testing::text_of;
using testing::with_port;
using testing_support::incident_log;
using testing_support::std_text;

// A stream socket with a callback installed (so its thread watches it).
struct watched_stream {
  // Declared before the socket, so the callback's target outlives the socket that calls it.
  fake_owner owner;
  stream_socket socket;

  void watch(stream_socket&& made) {
    socket = std::move(made);
    ASSERT_FALSE(socket.is_null());
    socket.flags(owner.callback());
  }
  bool wait_connected() {
    // Connected means that writing no longer blocks and no error is set. A refused connection
    // never satisfies this, so the result is false once the patience is over.
    return eventually([&] { return (socket.flags() & (socket_flag::write_would_block | socket_flag::error)) == 0; });
  }
  // Writes everything, waiting while the socket would block.
  void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const array_const_ref<u8> rest(reinterpret_cast<const u8*>(text.data()) + done,
                                     static_cast<i32>(text.size() - done));
      const io_result put = socket.write(rest);
      if (put.code == stream_io_error::would_block) {
        // The network thread clears the flag when there is room again; then the same rest is tried
        // once more.
        ASSERT_TRUE(eventually([&] { return (socket.flags() & socket_flag::write_would_block) == 0; }));
        continue;
      }
      ASSERT_EQ(put.code, stream_io_error::no_error);
      // A write may take only part of the rest, so the next round starts after the bytes that were
      // accepted.
      done += put.count;
    }
  }
  // Reads until `count` bytes or the end of the stream came.
  std::string read_up_to(std::size_t count, u32* last_code = nullptr) {
    std::string got;
    u8 buffer[4096];
    while (got.size() < count) {
      // Asks for a whole buffer whatever count says, so the result can be longer than count;
      // comparing the full text would reveal surplus bytes.
      const io_result r = socket.read(buffer);
      // Lets the caller tell why reading stopped: enough bytes, the end of the stream or an error.
      if (last_code != nullptr) *last_code = r.code;
      if (r.code == stream_io_error::would_block) {
        if (!eventually([&] { return (socket.flags() & socket_flag::read_would_block) == 0; })) break;
        continue;
      }
      if (r.code != stream_io_error::no_error) break;
      got += text_of(buffer, r.count);
    }
    return got;
  }
};

class StreamSocketTest : public ::testing::Test {
 protected:
  // A listener on the loopback address, its port and its owner.
  void listen(const char* local, const char* group) {
    listener_ = communicator_.listen_stream(at(local), stream_options{}, group);
    ASSERT_FALSE(listener_.is_null());
    ASSERT_EQ(listener_.flags() & socket_flag::error, 0u);
    listener_.flags(listener_owner_.callback());
    port_ = listener_.endpoint().local->port;
  }
  // Waits for one connection and accepts it.
  void accept_into(watched_stream& accepted) {
    accept_result taken;
    ASSERT_TRUE(eventually([&] {
      // Assigned to the outer variable, so the accepted socket outlives the lambda that polled for
      // it.
      taken = listener_.accept();
      return taken.code != stream_io_error::would_block;
    }));
    ASSERT_EQ(taken.code, stream_io_error::no_error);
    accepted.watch(std::move(taken.socket));
  }

  message_loop loop_;
  incident_log log_;
  platform::communicator communicator_;
  // Comes before the listener, so it is still there when the listener is destroyed.
  fake_owner listener_owner_;
  stream_socket::listener listener_;
  u16 port_ = 0;
};

TEST_F(StreamSocketTest, ConnectsAcceptsAndCarriesBytesBothWays) {
  // listen() replaces the listener and its port on each round, so the IPv6 round does not reuse
  // anything from the IPv4 one.
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    listen(loopback, "sip");
    watched_stream client;
    client.watch(communicator_.connect_stream({}, with_port(loopback, port_), stream_options{}, "client"));
    ASSERT_TRUE(client.wait_connected());
    watched_stream server;
    accept_into(server);

    client.write_all("REGISTER sip:example.com SIP/2.0\r\n\r\n");
    // The request is 32 characters plus two line ends, 36 bytes in all.
    EXPECT_EQ(server.read_up_to(36), "REGISTER sip:example.com SIP/2.0\r\n\r\n");
    const std::string large(300000, 'z');
    // Far more than the 4096 bytes of one read, so the data arrives in at least 74 pieces. Both
    // ends run on this thread, so the whole write has to finish before reading starts.
    server.write_all(large);
    EXPECT_EQ(client.read_up_to(large.size()), large);

    const endpoints ends = client.socket.endpoints();
    EXPECT_EQ(ends.code, endpoints_error::no_error);
    EXPECT_EQ(ends.remote->port, port_);
    const endpoints accepted_ends = server.socket.endpoints();
    EXPECT_EQ(accepted_ends.local->port, port_);
    EXPECT_EQ(accepted_ends.remote->port, ends.local->port);

    // The listener is served by the thread of the group with the empty name,
    // accepted sockets by the thread of the group named for them.
    const int listener_calls = listener_owner_.calls();
    const int server_calls = server.owner.calls();
    listener_.post_flags_changed();
    server.socket.post_flags_changed();
    ASSERT_TRUE(listener_owner_.wait_for_calls(listener_calls + 1));
    ASSERT_TRUE(server.owner.wait_for_calls(server_calls + 1));
    EXPECT_EQ(listener_owner_.threads().size(), 1u);
    EXPECT_EQ(server.owner.threads().size(), 1u);
    EXPECT_NE(*listener_owner_.threads().begin(), *server.owner.threads().begin());
    // The client's group has a name of its own, so its thread is not the server's either.
    EXPECT_EQ(client.owner.threads().count(*server.owner.threads().begin()), 0u);
  }
}

TEST_F(StreamSocketTest, PeerThatFinishesWritingReadsAsEndOfStream) {
  listen("127.0.0.1", "sip");
  watched_stream client;
  client.watch(communicator_.connect_stream({}, with_port("127.0.0.1", port_), stream_options{}, "client"));
  watched_stream server;
  accept_into(server);
  ASSERT_TRUE(client.wait_connected());
  client.write_all("BYE");
  // Closes the writing direction only; the flags it returns already show that, without waiting for
  // the thread.
  const u32 after = client.socket.finish_write();
  EXPECT_NE(after & socket_flag::write_end_closed, 0u);
  EXPECT_EQ(after & socket_flag::error, 0u);

  u32 code = 0;
  // Asks for more than the three bytes sent, so the loop reads on until it meets the end of the
  // stream.
  EXPECT_EQ(server.read_up_to(100, &code), "BYE");
  EXPECT_EQ(code, stream_io_error::end_of_stream);
  u8 buffer[16];
  // The end of the stream is lasting: a further read reports it again.
  EXPECT_EQ(server.socket.read(buffer).code, stream_io_error::end_of_stream);
  EXPECT_NE(server.socket.flags() & socket_flag::read_end_closed, 0u);
  // The other direction still works.
  server.write_all("200 OK");
  EXPECT_EQ(client.read_up_to(6), "200 OK");
}

TEST_F(StreamSocketTest, RefusedConnectFailsWithCannotConnect) {
  watched_stream client;
  client.watch(communicator_.connect_stream({}, with_port("127.0.0.1", testing_support::unused_loopback_tcp_port()), stream_options{}, "c"));
  // connect_stream() still returns a socket, and the refusal arrives later through the callback.
  ASSERT_TRUE(client.owner.wait_for_calls(1));
  EXPECT_NE(client.socket.flags() & socket_flag::error, 0u);
  error_stack errors;
  client.socket.errors(errors);
  // The socket's own code comes first, the system error that caused it second.
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(errors[0].domain, &socket_error::domain());
  EXPECT_EQ(errors[0].code, socket_error::cannot_connect);
  EXPECT_EQ(errors[1].domain, &posix::error::domain());
  EXPECT_EQ(errors[1].code, ECONNREFUSED);
  EXPECT_EQ(std_text(errors[1].note), "events.iErrorCode[FD_CONNECT_BIT]");
}

TEST_F(StreamSocketTest, UnsupportedOptionsMakeNoSocketAndSayWhy) {
  struct Case {
    bool buffered;
    u32 protocol;
    const char* reason;
    const char* protocol_text;
  };
  const Case cases[] = {
      {true, stream_tcp, "Buffered mode of operation is not supported.", ""},
      {false, stream_tls, "The desired socket protocol is not supported.", "TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    stream_options options;
    options.buffered = c.buffered;
    options.protocol = c.protocol;
    // Null, not a socket with an error: a failed listener or connection further on in this file is
    // told apart by exactly this.
    EXPECT_TRUE(communicator_.connect_stream({}, with_port("127.0.0.1", 9), options, "c").is_null());
    EXPECT_TRUE(communicator_.listen_stream(at("127.0.0.1"), options, "c").is_null());
    log_.deliver();
    for (const char* message : {"\nCannot create stream socket.", "\nCannot create listening stream socket."}) {
      const auto reports = log_.with_message(message);
      ASSERT_FALSE(reports.empty()) << message;
      // The log keeps the reports of the earlier cases, so the newest one belongs to this case.
      EXPECT_EQ(incident_log::attribute(*reports.back(), "Reason"), c.reason);
      EXPECT_EQ(incident_log::attribute(*reports.back(), "Desired Socket Protocol"), c.protocol_text);
    }
  }
}

TEST_F(StreamSocketTest, ListeningOnAPortInUseFailsTheListener) {
  listen("127.0.0.1", "sip");
  stream_socket::listener second = communicator_.listen_stream(with_port("127.0.0.1", port_), stream_options{}, "sip");
  // The options are fine here, so a listener is made, and it carries the failed bind as its error.
  ASSERT_FALSE(second.is_null());
  EXPECT_NE(second.flags() & socket_flag::error, 0u);
  error_stack errors;
  second.errors(errors);
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(errors[0].code, socket_error::address_in_use);
  EXPECT_EQ(errors[1].code, EADDRINUSE);
  EXPECT_EQ(std_text(errors[1].note), "bind()");
}

// Made and accepted sockets keep connections alive, do not linger on close,
// and made ones give up on data unacknowledged for 30 s.
TEST_F(StreamSocketTest, SetsTheOptionsOfMadeAndAcceptedSockets) {
  listen("127.0.0.1", "sip");
  watched_stream client;
  client.watch(communicator_.connect_stream({}, with_port("127.0.0.1", port_), stream_options{}, "client"));
  watched_stream server;
  accept_into(server);
  const auto option = [](stream_socket& s, int level, int name) {
    // The id and the class in the cast must belong together, because static_cast checks nothing at
    // run time.
    auto* platform_socket =
        static_cast<platform::stream_socket*>(s.query_platform_socket(platform::stream_socket::type_id));
    EXPECT_NE(platform_socket, nullptr);
    // Starts at a value that none of the expected options has, so an untouched result cannot pass.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(platform_socket->handle(), level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(option(client.socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(server.socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  // The option counts in milliseconds: 30000 is 30 s.
  EXPECT_EQ(option(client.socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  const u8 other_id[16] = {};
  EXPECT_EQ(client.socket.query_platform_socket(other_id), nullptr);
}

}  // namespace
}  // namespace orv::network::low_latency
