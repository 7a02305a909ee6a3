#include "orv_net_communicator2_legacy_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_buffered_socket.h"
#include "orv_net_socket_error.h"
#include "orv_net_test_support.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_support.h"
#include "orv_win_error.h"

namespace orv::network {
namespace {

using low_latency::datagram_options;
using low_latency::stream_options;
using testing::bytes_of;
using testing::with_port;
using testing_support::std_text;

constexpr i32 kTag = 3;
constexpr u32 kPatienceMs = 10000;

// Bytes in which a lost, repeated or moved piece shows: the letter changes
// every 1000 bytes, a cycle that no buffer size divides.
std::string pattern(std::size_t size, int round = 0) {
  std::string bytes(size, 0);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (round + i / 1000) % 26);
  return bytes;
}

// The test's own end of a TCP connection or of a datagram channel.
class plain_peer {
 public:
  plain_peer(int type, int backlog = 16) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length), 0);
    port_ = ntohs(local.sin_port);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
  }
  ~plain_peer() {
    if (connection_ >= 0) ::close(connection_);
    ::close(fd_);
  }
  address target() const { return with_port("127.0.0.1", port_); }
  int fd() const { return fd_; }

  // The accepted connection (streams) or the socket itself (datagrams).
  int connection() {
    if (connection_ < 0) connection_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_;
  }
  // A stream socket that stops taking data early: small receive buffer.
  void shrink_receive_buffer() {
    const int small = 4096;
    EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  void send(const std::string& text) {
    EXPECT_EQ(::send(connection(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads until `count` bytes or the end of the stream (10 s at most).
  std::string receive(std::size_t count) {
    timeval limit{10, 0};
    setsockopt(connection(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buffer[65536];
    while (got.size() < count) {
      const ssize_t n = ::recv(connection(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // What has arrived, without waiting; `ended` is set at the end of the
  // stream.
  std::string receive_available(bool* ended = nullptr) {
    std::string got;
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(connection(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 && ended != nullptr) *ended = true;
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // A datagram, answered to its sender.
  std::string echo_datagram() {
    char buffer[2048];
    sockaddr_storage from;
    socklen_t length = sizeof from;
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return "(nothing)";
    EXPECT_EQ(::sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length), n);
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  int connection_ = -1;
  u16 port_ = 0;
};

// Records the states the socket announced and its readiness calls.
struct owner_record {
  socket* watched = nullptr;
  std::vector<u32> states;
  int can_read = 0;
  int can_write = 0;
  std::vector<std::pair<int, int>> traffic;

  callback<void(int)> on_state() {
    return [this](int tag) {
      EXPECT_EQ(tag, kTag);
      states.push_back(watched->state());
    };
  }
  callback<void(int)> on_read() {
    return [this](int tag) {
      EXPECT_EQ(tag, kTag);
      ++can_read;
    };
  }
  callback<void(int)> on_write() {
    return [this](int tag) {
      EXPECT_EQ(tag, kTag);
      ++can_write;
    };
  }
  bool wait_for_state(u32 state) {
    return message_loop::run_until([&] { return !states.empty() && states.back() == state; }, kPatienceMs);
  }
};

class LegacySocketTest : public ::testing::Test {
 protected:
  template <class Adapter, class Options>
  auto_ptr<Adapter> make(owner_record& owner, const Options& options) {
    auto_ptr<Adapter> made = make_auto<Adapter>(engine_, options, shared_ptr<message::dispatcher>(), "signalling");
    owner.watched = made.get();
    EXPECT_EQ(made->create(owner.on_state(), kTag), socket::create_result::success);
    EXPECT_EQ(made->state(), socket_state_not_connected);
    made->set_traffic_callback([&owner](int written, int read) { owner.traffic.emplace_back(written, read); });
    return made;
  }
  auto_ptr<legacy_tcp_socket> connected_tcp(owner_record& owner, plain_peer& peer) {
    auto_ptr<legacy_tcp_socket> made = make<legacy_tcp_socket>(owner, stream_options{});
    made->connect(peer.target());
    EXPECT_TRUE(owner.wait_for_state(socket_state_connected));
    return made;
  }

  // A buffered socket over a TCP connection to `target`.
  auto_ptr<buffered_socket> buffered_over_tcp(owner_record& owner, const address& target) {
    auto_ptr<legacy_tcp_socket> tcp = make<legacy_tcp_socket>(owner, stream_options{});
    tcp->connect(target);
    EXPECT_TRUE(owner.wait_for_state(socket_state_connected));
    auto_ptr<buffered_socket> made = make_auto<buffered_socket>(auto_ptr<socket>(std::move(tcp)));
    owner.watched = made.get();
    return made;
  }
  // The same to a peer that does not read yet and takes little when it does.
  auto_ptr<buffered_socket> buffered_to_slow_reader(owner_record& owner, plain_peer& peer) {
    peer.shrink_receive_buffer();
    return buffered_over_tcp(owner, peer.target());
  }
  // Writes chunks of a varying pattern until the buffer holds `stop_at`
  // bytes or takes nothing (it is then at its limit: a write that took
  // part of a chunk may still have passed some on to the system, which
  // takes more now and then); returns what it took.
  static std::string fill(buffered_socket& buffered, i32 stop_at) {
    std::string sent;
    for (int round = 0; buffered.buffered_bytes() < stop_at; ++round) {
      const std::string chunk = pattern(65536, round);
      const i32 taken = buffered.write(bytes_of(chunk));
      sent.append(chunk, 0, static_cast<std::size_t>(taken));
      if (taken == 0) break;
      message_loop::pump_for(1);
    }
    return sent;
  }
  // What the peer receives, while the loop runs, until `size` bytes or the
  // end of the stream came.
  static std::string drain(plain_peer& peer, std::size_t size, bool* ended = nullptr) {
    std::string received;
    bool end = false;
    EXPECT_TRUE(message_loop::run_until(
        [&] {
          received += peer.receive_available(&end);
          return end || received.size() >= size;
        },
        60000));
    if (ended != nullptr) *ended = end;
    return received;
  }

  message_loop loop_;
  low_latency::platform::communicator engine_;
};

TEST_F(LegacySocketTest, TcpConnectsAnnouncesItsStatesAndCarriesBytes) {
  plain_peer peer(SOCK_STREAM);
  owner_record owner;
  auto_ptr<legacy_tcp_socket> tcp = connected_tcp(owner, peer);
  EXPECT_EQ(owner.states, (std::vector<u32>{socket_state_connecting, socket_state_connected}));
  address local;
  ASSERT_TRUE(tcp->get_local_host(local));
  EXPECT_EQ(local.ipv4, 0x7F000001u);

  tcp->notify_can_write(owner.on_write());
  ASSERT_TRUE(message_loop::run_until([&] { return owner.can_write == 1; }, kPatienceMs));
  EXPECT_EQ(tcp->write(bytes_of("OPTIONS")), 7);
  EXPECT_EQ(peer.receive(7), "OPTIONS");

  tcp->notify_can_read(owner.on_read());
  peer.send("200 OK");
  ASSERT_TRUE(message_loop::run_until([&] { return owner.can_read == 1; }, kPatienceMs));
  u8 buffer[64];
  EXPECT_EQ(tcp->read(buffer), 6);
  EXPECT_EQ(testing::text_of(buffer, 6), "200 OK");
  EXPECT_EQ(owner.traffic, (std::vector<std::pair<int, int>>{{7, 0}, {0, 6}}));

  // The peer's end of the stream ends the connection.
  ::shutdown(peer.connection(), SHUT_WR);
  tcp->notify_can_read(owner.on_read());
  ASSERT_TRUE(message_loop::run_until([&] { return owner.can_read == 2; }, kPatienceMs));
  EXPECT_EQ(tcp->read(buffer), 0);
  EXPECT_EQ(tcp->state(), socket_state_disconnected);
  EXPECT_EQ(owner.traffic.back(), (std::pair<int, int>{0, 0}));
  EXPECT_TRUE(owner.wait_for_state(socket_state_disconnected));
}

TEST_F(LegacySocketTest, RefusedTcpConnectEndsInErrorWithCannotConnect) {
  owner_record owner;
  auto_ptr<legacy_tcp_socket> tcp = make<legacy_tcp_socket>(owner, stream_options{});
  tcp->connect(with_port("127.0.0.1", testing_support::unused_loopback_tcp_port()));
  ASSERT_TRUE(owner.wait_for_state(socket_state_error));
  EXPECT_EQ(owner.states, (std::vector<u32>{socket_state_connecting, socket_state_error}));
  error_stack errors;
  tcp->errors(errors);
  ASSERT_GE(errors.size(), 2);
  EXPECT_EQ(errors[0].domain, &socket_error::domain());
  EXPECT_EQ(errors[0].code, socket_error::cannot_connect);
  EXPECT_EQ(std_text(errors[0].note), "");
  // The low-latency socket's own errors follow.
  EXPECT_EQ(errors[1].domain, &socket_error::domain());
  EXPECT_EQ(errors[errors.size() - 1].code, ECONNREFUSED);
}

// socat as the peer, echoing: a megabyte written at once through the buffer
// comes back intact while the owner reads as notified.
TEST_F(LegacySocketTest, BufferedChainCarriesABulkEchoFromSocat) {
  ORV_REQUIRE_TOOL("socat");
  testing::socat_peer peer("PIPE");
  ASSERT_TRUE(peer.started());
  owner_record owner;
  auto_ptr<buffered_socket> chain = buffered_over_tcp(owner, peer.target());
  ASSERT_EQ(chain->state(), socket_state_connected);
  buffered_socket& buffered = *chain;

  const std::string sent = pattern(1 << 20);
  ASSERT_EQ(buffered.write(bytes_of(sent)), static_cast<i32>(sent.size()));
  std::string received;
  int handled = 0;
  // Reads all there is at each notification and asks for the next one.
  const auto read_available = [&] {
    handled = owner.can_read;
    u8 buffer[65536];
    for (i32 n; (n = buffered.read(buffer)) > 0;) received.append(reinterpret_cast<char*>(buffer), n);
    if (received.size() < sent.size()) buffered.notify_can_read(owner.on_read());
  };
  buffered.notify_can_read(owner.on_read());
  const auto step = [&] {
    if (owner.can_read != handled) read_available();
    return received.size() >= sent.size();
  };
  ASSERT_TRUE(message_loop::run_until([&step] { return step(); }, 60000));
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
  EXPECT_EQ(buffered.state(), socket_state_connected);
}

// socat as the peer, writing what it receives to a file: an orderly close
// right after a large write delivers every byte before the end of the
// stream, which ends socat.
TEST_F(LegacySocketTest, OrderlyCloseRightAfterALargeWriteDeliversEverythingToSocat) {
  ORV_REQUIRE_TOOL("socat");
  testing_support::temp_folder folder;
  // The peer starts reading only after a moment, so the system cannot take
  // the whole write and part of it waits in our buffer when the close comes.
  testing::socat_peer peer("SYSTEM:sleep 0.3; exec cat > " + folder.at("received"), testing::socat_peer::one_way,
                           ",rcvbuf=4096");
  ASSERT_TRUE(peer.started());
  owner_record owner;
  auto_ptr<buffered_socket> chain = buffered_over_tcp(owner, peer.target());
  ASSERT_EQ(chain->state(), socket_state_connected);
  buffered_socket& buffered = *chain;

  // As much as the buffer takes, at once: the system takes a part, the rest
  // waits in ours.
  const std::string sent = pattern(buffered_socket::kLimitBytes);
  ASSERT_EQ(buffered.write(bytes_of(sent)), static_cast<i32>(sent.size()));
  ASSERT_GT(buffered.buffered_bytes(), 0);
  buffered.finish_write();
  EXPECT_EQ(buffered.state(), socket_state_disconnecting);
  EXPECT_TRUE(owner.wait_for_state(socket_state_disconnected));
  EXPECT_EQ(buffered.buffered_bytes(), 0);
  ASSERT_TRUE(peer.wait_for_exit());
  EXPECT_TRUE(testing_support::file_content(folder.at("received")) == sent);
}

// A peer that never answers: a listener whose queue is full drops new
// connection requests, so the connect waits until its timer gives up.
TEST_F(LegacySocketTest, TcpConnectTimesOutAfterFifteenSeconds) {
  testing_support::virtual_clock clock;
  plain_peer busy(SOCK_STREAM, 0);
  plain_peer filler_target(SOCK_STREAM);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage busy_record = win::network::sockaddr_from_ipv4(busy.target());
  ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&busy_record), sizeof(sockaddr_in)), 0);

  owner_record owner;
  auto_ptr<legacy_tcp_socket> tcp = make<legacy_tcp_socket>(owner, stream_options{});
  tcp->connect(busy.target());
  clock.run_for(legacy_tcp_socket::kConnectTimeoutMs - 1);
  EXPECT_EQ(tcp->state(), socket_state_connecting);
  clock.run_for(1);
  EXPECT_EQ(tcp->state(), socket_state_error);
  EXPECT_EQ(owner.states, (std::vector<u32>{socket_state_connecting, socket_state_error}));
  error_stack errors;
  tcp->errors(errors);
  ASSERT_GE(errors.size(), 1);
  EXPECT_EQ(errors[0].code, socket_error::cannot_connect);
  EXPECT_EQ(std_text(errors[0].note), "Timed out.");
  // State 7 is final.
  tcp->connect(busy.target());
  error_stack again;
  tcp->errors(again);
  EXPECT_EQ(again.size(), errors.size());
  ::close(filler);
}

TEST_F(LegacySocketTest, OperationsInTheWrongStateFailTheSocket) {
  struct Case {
    const char* what;
    void (*act)(legacy_tcp_socket& tcp, owner_record& owner);
  };
  const Case cases[] = {
      {"connect before create",
       [](legacy_tcp_socket& tcp, owner_record&) { tcp.connect(with_port("127.0.0.1", 9)); }},
      {"write before connect",
       [](legacy_tcp_socket& tcp, owner_record& owner) {
         EXPECT_EQ(tcp.create(owner.on_state(), kTag), socket::create_result::success);
         EXPECT_EQ(tcp.write(bytes_of("x")), 0);
       }},
      {"create twice",
       [](legacy_tcp_socket& tcp, owner_record& owner) {
         EXPECT_EQ(tcp.create(owner.on_state(), kTag), socket::create_result::success);
         EXPECT_EQ(tcp.create(owner.on_state(), kTag), socket::create_result::precondition_violation);
       }},
      {"negative tag",
       [](legacy_tcp_socket& tcp, owner_record& owner) {
         EXPECT_EQ(tcp.create(owner.on_state(), -1), socket::create_result::precondition_violation);
       }},
      {"finish before connect",
       [](legacy_tcp_socket& tcp, owner_record& owner) {
         EXPECT_EQ(tcp.create(owner.on_state(), kTag), socket::create_result::success);
         tcp.finish_write();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owner_record owner;
    legacy_tcp_socket tcp(engine_, stream_options{}, {}, "signalling");
    owner.watched = &tcp;
    c.act(tcp, owner);
    EXPECT_EQ(tcp.state(), socket_state_error);
    error_stack errors;
    tcp.errors(errors);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].domain, &generic_error::domain());
    EXPECT_EQ(errors[0].code, generic_error::precondition_violation);
  }
}

TEST_F(LegacySocketTest, SecondReadRequestBeforeTheFirstFiredFailsTheSocket) {
  plain_peer peer(SOCK_STREAM);
  owner_record owner;
  auto_ptr<legacy_tcp_socket> tcp = connected_tcp(owner, peer);
  tcp->notify_can_read(owner.on_read());
  EXPECT_EQ(tcp->state(), socket_state_connected);
  tcp->notify_can_read(owner.on_read());
  EXPECT_EQ(tcp->state(), socket_state_error);
  // Leaving the connected state dropped the pending request.
  peer.send("late");
  message_loop::pump_for(100);
  EXPECT_EQ(owner.can_read, 0);
}

TEST_F(LegacySocketTest, UdpCarriesDatagramsAndFinishesAtOnce) {
  plain_peer peer(SOCK_DGRAM);
  owner_record owner;
  auto_ptr<legacy_udp_socket> udp = make<legacy_udp_socket>(owner, datagram_options{});
  udp->connect(peer.target());
  ASSERT_TRUE(owner.wait_for_state(socket_state_connected));
  EXPECT_EQ(udp->write(bytes_of("ping")), 4);
  EXPECT_EQ(peer.echo_datagram(), "ping");
  udp->notify_can_read(owner.on_read());
  ASSERT_TRUE(message_loop::run_until([&] { return owner.can_read == 1; }, kPatienceMs));
  u8 buffer[64];
  EXPECT_EQ(udp->read(buffer), 4);
  udp->finish_write();
  EXPECT_EQ(udp->state(), socket_state_disconnected);
  EXPECT_TRUE(owner.wait_for_state(socket_state_disconnected));
}

// Writing through the buffered socket to a peer that does not read: the
// buffer fills to its limit and no further, and everything taken arrives
// intact once the peer reads.
TEST_F(LegacySocketTest, SlowReaderGetsEverythingTheBufferTook) {
  plain_peer peer(SOCK_STREAM);
  owner_record owner;
  auto_ptr<buffered_socket> buffered = buffered_to_slow_reader(owner, peer);
  const std::string sent = fill(*buffered, buffered_socket::kLimitBytes);
  EXPECT_EQ(buffered->buffered_bytes(), buffered_socket::kLimitBytes);
  buffered->notify_can_write(owner.on_write());
  message_loop::pump_for(50);
  EXPECT_EQ(owner.can_write, 0);

  const std::string received = drain(peer, sent.size());
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
  EXPECT_TRUE(message_loop::run_until([&] { return owner.can_write == 1; }, kPatienceMs));
}

// An orderly close of the buffered socket: the peer gets every byte, then
// the end of the stream.
TEST_F(LegacySocketTest, ClosingDrainsTheBufferBeforeTheEndOfTheStream) {
  plain_peer peer(SOCK_STREAM);
  owner_record owner;
  auto_ptr<buffered_socket> buffered = buffered_to_slow_reader(owner, peer);
  // Enough that the system's buffers are full and some waits in ours.
  const std::string sent = fill(*buffered, 256 * 1024);
  ASSERT_GE(buffered->buffered_bytes(), 256 * 1024);
  buffered->finish_write();
  EXPECT_EQ(buffered->state(), socket_state_disconnecting);

  bool ended = false;
  const std::string received = drain(peer, sent.size() + 1, &ended);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(owner.wait_for_state(socket_state_disconnected));
}

}  // namespace
}  // namespace orv::network
