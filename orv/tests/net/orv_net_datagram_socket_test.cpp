/*
 * Exercises the datagram sockets of the low-latency communicator against real system sockets, on
 * loopback or, where routes, links or system settings matter, inside a network namespace. A plain
 * blocking socket plays the far end, while the socket under test announces readiness through a
 * flags callback. That callback is used in two ways: echo_server reads directly on the network
 * thread, whereas simple_flags_changed posts the notification to the test's message loop. The
 * usual order is to register, cause traffic, wait for a call or a loop condition, then read until
 * a code other than no_error comes back. Incident reports are looked up after the log's deliver()
 * call.
 */
#include "orv_net_datagram_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_simple_flags_changed.h"
#include "orv_net_test_support.h"
#include "orv_test_incidents.h"
#include "orv_test_network_namespace.h"
#include "orv_test_support.h"
#include "orv_win_error.h"
#include "orv_word_access.h"

namespace orv::network::low_latency {
namespace {

using testing::at;
using testing::bytes_of;
using testing::fake_owner;
using testing::text_of;
using testing::with_port;
using testing_support::incident_log;

// A plain system socket, the test's own end of the wire.
class plain_socket {
 public:
  explicit plain_socket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)), family_(family) {}
  ~plain_socket() { ::close(fd_); }
  int fd() const { return fd_; }

  // Builds both address forms and takes the one that fits the family given at construction.
  // Callers pass port 0 to let the system choose a free port and then learn it from port(). A
  // failed ASSERT leaves this helper but not the calling test.
  void bind_to(const address& local) {
    const sockaddr_storage record = win::network::sockaddr_from_ipv6(local);
    const sockaddr_storage record4 = win::network::sockaddr_from_ipv4(local);
    const sockaddr_storage& chosen = family_ == AF_INET6 ? record : record4;
    ASSERT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&chosen), win::network::sockaddr_length(chosen)), 0)
        << std::strerror(errno);
  }
  // Asks the system for the bound port, because after a bind to port 0 the number is known nowhere
  // else.
  u16 port() {
    sockaddr_storage local;
    EXPECT_EQ(win::network::local_address(fd_, local), 0);
    return win::network::address_from_sockaddr(local).port;
  }
  // The scope id is the interface index that a link-local IPv6 destination needs; for IPv4 it is
  // ignored. A socket that was not bound gets its local port from the system at its first send.
  void send_to(const address& destination, const std::string& payload, u32 scope_id = 0) {
    const sockaddr_storage record = family_ == AF_INET6 ? win::network::sockaddr_from_ipv6(destination, scope_id)
                                                        : win::network::sockaddr_from_ipv4(destination);
    ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&record),
                       win::network::sockaddr_length(record)),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }
  // Waits up to 10 s for one datagram.
  std::string receive(address* sender = nullptr) {
    // With this limit a lost datagram ends as "(nothing)", which a comparison in the test then
    // reports, instead of blocking the run for good.
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    sockaddr_storage from;
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return "(nothing)";
    if (sender != nullptr) *sender = win::network::address_from_sockaddr(from);
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int fd_;
  int family_;
};

// Members are destroyed in reverse order, so the communicator goes first, while the incident log
// and the message loop still exist.
class DatagramSocketTest : public ::testing::Test {
 protected:
  message_loop loop_;
  incident_log log_;
  platform::communicator communicator_;
};

// The RTP way: read inside the callback, on the network thread, until the
// socket would block; answer every datagram to its sender.
class echo_server {
 public:
  echo_server(communicator& made_by, const char* local, const char* group)
      : socket_(made_by.listen_datagram(at(local), datagram_options{}, group)) {
    // The handler is set before the callback is registered: from then on the network thread may
    // call it, and it must not find on_call empty or half written.
    owner_.on_call = [this] { echo(); };
    socket_.flags(owner_.callback());
  }
  // The server may have been given an address without a port, so clients need the one that the
  // socket really got.
  u16 port() { return socket_.endpoints().local->port; }
  datagram_socket& socket() { return socket_; }
  fake_owner& owner() { return owner_; }
  int echoed() const { return echoed_.load(); }

 private:
  // One call handles as many datagrams as are waiting. The sender is taken anew for each of them,
  // since this listening socket is not connected and the reply has to name its destination.
  void echo() {
    u8 buffer[2048];
    while (true) {
      address sender;
      const io_result got = socket_.read(buffer, &sender);
      if (got.code != datagram_read_error::no_error) return;
      EXPECT_EQ(socket_.write(array_const_ref<u8>(buffer, static_cast<i32>(got.count)), &sender).code,
                datagram_write_error::no_error);
      ++echoed_;
    }
  }

  // The owner outlives the socket: destroying the socket waits for a
  // callback that is running.
  fake_owner owner_;
  // Atomic because the network thread counts while another thread may ask for the total.
  std::atomic<int> echoed_{0};
  datagram_socket socket_;
};

TEST_F(DatagramSocketTest, EchoesAcrossTwoGroupsOnBothLoopbacks) {
  for (const char* server_address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(server_address);
    echo_server server(communicator_, server_address, "media");
    // The SIP way: the client reads on the loop thread after a posted
    // notification.
    datagram_socket client =
        communicator_.connect_datagram({}, with_port(server_address, server.port()), datagram_options{}, "signalling");
    // A null object would mean that no socket was made at all, so there would be nothing to
    // subscribe to.
    ASSERT_FALSE(client.is_null());
    std::vector<std::string> answers;
    // The subscription is kept in a variable for the rest of the loop body and is made before the
    // first write, so that no answer arrives unannounced. The handler and the condition below both
    // run on the loop thread, so the vector needs no lock.
    const auto subscription = simple_flags_changed::notify_flags_changed(client, {}, [&] {
      u8 buffer[2048];
      for (io_result got = client.read(buffer); got.code == datagram_read_error::no_error; got = client.read(buffer)) {
        answers.push_back(text_of(buffer, got.count));
      }
    });
    const char* const kSent[] = {"INVITE", "ACK", "BYE"};
    for (const char* text : kSent) ASSERT_EQ(client.write(bytes_of(text)).count, std::strlen(text));
    EXPECT_TRUE(message_loop::run_until([&] { return answers.size() == 3; }, 10000));
    EXPECT_EQ(answers, (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
    // The server's callbacks ran on some thread other than this one. Had they needed this thread,
    // the echo would have depended on the test's own loop.
    EXPECT_EQ(server.owner().threads().count(::gettid()), 0u);
  }
}

TEST_F(DatagramSocketTest, ChoosesTheAddressFamilyFromTheAddresses) {
  plain_socket peer4(AF_INET);
  peer4.bind_to(with_port("127.0.0.1", 0));
  plain_socket peer6(AF_INET6);
  peer6.bind_to(with_port("::1", 0));
  // The peers bind first, with port 0, because their real ports are needed for the addresses used
  // from here on.
  const address peer4_address = with_port("127.0.0.1", peer4.port());
  const address peer6_address = with_port("::1", peer6.port());

  // IPv4 from the local address: no bind for 0.0.0.0:0, connected to the peer.
  datagram_socket v4 = communicator_.connect_datagram(at("0.0.0.0"), peer4_address, datagram_options{}, "g");
  endpoints ends = v4.endpoints();
  EXPECT_EQ(ends.local->ipv4, 0x7F000001u);
  EXPECT_TRUE(*ends.remote == peer4_address);
  EXPECT_EQ(v4.write(bytes_of("four")).code, datagram_write_error::no_error);
  EXPECT_EQ(peer4.receive(), "four");

  // IPv6-only from the remote address.
  datagram_socket v6 = communicator_.connect_datagram({}, peer6_address, datagram_options{}, "g");
  EXPECT_TRUE(v6.endpoints().local->has_ipv6());
  EXPECT_EQ(v6.write(bytes_of("six")).code, datagram_write_error::no_error);
  EXPECT_EQ(peer6.receive(), "six");
  // An IPv6-only socket cannot reach an IPv4 destination. The dual-stack socket below sends to the
  // same address and succeeds, so the difference lies in the chosen family.
  EXPECT_NE(v6.write(bytes_of("mapped"), &peer4_address).code, datagram_write_error::no_error);

  // Neither: one dual-stack socket reaches both; an IPv4 sender reads as IPv4.
  datagram_socket dual = communicator_.listen_datagram({}, datagram_options{}, "g");
  EXPECT_EQ(dual.write(bytes_of("to four"), &peer4_address).code, datagram_write_error::no_error);
  EXPECT_EQ(dual.write(bytes_of("to six"), &peer6_address).code, datagram_write_error::no_error);
  EXPECT_EQ(peer4.receive(), "to four");
  EXPECT_EQ(peer6.receive(), "to six");
  const u16 dual_port = dual.endpoints().local->port;
  peer4.send_to(with_port("127.0.0.1", dual_port), "back");
  fake_owner owner;
  dual.flags(owner.callback());
  address sender;
  u8 buffer[64];
  io_result got;
  // Retries the read until a datagram is there, since it may arrive a moment after the peer's send
  // returned. The last result stays in `got` for the checks that follow.
  ASSERT_TRUE(testing::eventually([&] { return (got = dual.read(buffer, &sender)).code == 0; }));
  EXPECT_EQ(text_of(buffer, got.count), "back");
  // The system gives a dual-stack socket the IPv4 sender in mapped form, ::ffff:127.0.0.1.
  // Equality with the plain IPv4 address shows that the read turned it back.
  EXPECT_TRUE(sender == peer4_address);
  EXPECT_FALSE(sender.has_ipv6());
}

TEST_F(DatagramSocketTest, RefusesAnUnknownProtocolWithAReason) {
  datagram_options options;
  // An unsupported protocol yields a null object rather than a socket in the error state. Asking
  // that object for errors gives one generic entry about its use; the real reason is found in the
  // incident report.
  options.protocol = datagram_unspecified;
  datagram_socket none = communicator_.listen_datagram(at("127.0.0.1"), options, "g");
  EXPECT_TRUE(none.is_null());
  error_stack errors;
  none.errors(errors);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].domain, &generic_error::domain());
  EXPECT_EQ(errors[0].code, generic_error::precondition_violation);
  EXPECT_EQ(testing_support::std_text(errors[0].note), "Usage of null datagram socket object.");
  log_.deliver();
  const auto reports = log_.with_message("\nCannot create datagram socket.");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(incident_log::attribute(*reports[0], "Reason"), "The desired socket protocol is not supported.");
  EXPECT_EQ(incident_log::attribute(*reports[0], "Desired Socket Protocol"), "Unspecified");
}

TEST_F(DatagramSocketTest, BindingAPortInUseFailsTheSocketItself) {
  // The holder stays open until the end of the test, which keeps the port taken while the second
  // bind is tried.
  plain_socket holder(AF_INET);
  holder.bind_to(with_port("127.0.0.1", 0));
  const address taken = with_port("127.0.0.1", holder.port());
  datagram_socket socket = communicator_.listen_datagram(taken, datagram_options{}, "g");
  // Unlike an unsupported protocol, a failed bind leaves a real object, which carries the error
  // flag and its own error list.
  ASSERT_FALSE(socket.is_null());
  // The first notification shows the failure at once.
  bool notified = false;
  // The bind has failed before this subscription exists, so a notification proves that a flag
  // which is already set is reported to a late subscriber too.
  const auto subscription = simple_flags_changed::notify_flags_changed(socket, {}, [&] { notified = true; });
  EXPECT_TRUE(message_loop::run_until([&] { return notified; }, 10000));
  EXPECT_NE(socket.flags() & socket_flag::error, 0u);
  error_stack errors;
  socket.errors(errors);
  // The list goes from general to specific: first the library's own code, then the system's errno
  // value with the name of the call that failed.
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(errors[0].domain, &socket_error::domain());
  EXPECT_EQ(errors[0].code, socket_error::address_in_use);
  EXPECT_EQ(errors[1].domain, &posix::error::domain());
  EXPECT_EQ(errors[1].code, EADDRINUSE);
  EXPECT_EQ(testing_support::std_text(errors[1].note), "bind()");
  log_.deliver();
  const auto reports = log_.with_message("\nCannot create datagram socket.");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(incident_log::attribute(*reports[0], "Reason"), "bind() failed");
  EXPECT_EQ(incident_log::attribute(*reports[0], "Local Address"), "127.0.0.1:" + std::to_string(taken.port));
}

TEST_F(DatagramSocketTest, OversizeDatagramIsReportedNeverTruncated) {
  datagram_socket socket = communicator_.listen_datagram(at("127.0.0.1"), datagram_options{}, "g");
  fake_owner owner;
  socket.flags(owner.callback());
  plain_socket sender(AF_INET);
  const address target = with_port("127.0.0.1", socket.endpoints().local->port);
  // 2000 bytes do not fit the 1500-byte buffer below. The small datagram behind it shows whether
  // the socket goes on afterwards.
  sender.send_to(target, std::string(2000, 'x'));
  sender.send_to(target, "small");
  ASSERT_TRUE(owner.wait_for_calls(1));
  u8 buffer[1500];
  // The oversize datagram is dropped whole: the next read returns "small", not the remaining 500
  // bytes, and the error flag stays clear.
  EXPECT_EQ(socket.read(buffer).code, datagram_read_error::message_too_long);
  const io_result next = socket.read(buffer);
  EXPECT_EQ(next.code, datagram_read_error::no_error);
  EXPECT_EQ(text_of(buffer, next.count), "small");
  EXPECT_EQ(socket.flags() & socket_flag::error, 0u);
}

TEST_F(DatagramSocketTest, UnreachableNetworkFollowsFailOnError) {
  const std::string missing = testing_support::run_in_network_namespace({"ip link set lo up"}, [] {
    message_loop loop;
    platform::communicator made_by;
    const address nowhere = with_port("192.0.2.1", 5060);  // no route in this namespace
    for (const bool fail_on_error : {false, true}) {
      SCOPED_TRACE(fail_on_error);
      datagram_options options;
      options.fail_on_error = fail_on_error;
      datagram_socket socket = made_by.listen_datagram(at("0.0.0.0"), options, "g");
      ASSERT_FALSE(socket.is_null());
      // The write reports the failure to its caller under both settings. The option decides
      // whether the socket itself also enters the error state.
      EXPECT_EQ(socket.write(bytes_of("INVITE"), &nowhere).code, datagram_write_error::network_unreachable);
      error_stack errors;
      socket.errors(errors);
      if (!fail_on_error) {
        EXPECT_EQ(socket.flags() & socket_flag::error, 0u);
        EXPECT_TRUE(errors.empty());
        continue;
      }
      EXPECT_NE(socket.flags() & socket_flag::error, 0u);
      // As with a failed bind, the library's code comes first and the system call's entry second.
      ASSERT_EQ(errors.size(), 2);
      EXPECT_EQ(errors[0].code, socket_error::network_unreachable);
      EXPECT_EQ(testing_support::std_text(errors[1].note), "sendto()");
    }
  });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

// Waits up to 10 s for a datagram and returns the value of its ancillary
// item (level, type): the TOS byte, traffic class or hop limit it arrived
// with; -1 without a datagram, -2 without the item.
int received_ancillary(int fd, int level, int type) {
  char payload[64];
  // Holds the ancillary items, each with its own header; the system writes the space it used back
  // into msg_controllen, which bounds the walk below.
  char control[256];
  iovec part{payload, sizeof payload};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::recvmsg(fd, &header, 0) < 0) return -1;
  // Several items may come with one datagram, so level and type must both match. The one-byte case
  // returns an unsigned value: a TOS byte of 0xB8 gives 184, not a negative number that could be
  // mistaken for -1 or -2.
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != level || c->cmsg_type != type) continue;
    // IP_TOS comes as one byte, the others as an int.
    if (c->cmsg_len == CMSG_LEN(1)) return *CMSG_DATA(c);
    // Copied rather than read through a cast pointer, because the item's data need not be aligned
    // for an int.
    int value;
    std::memcpy(&value, CMSG_DATA(c), sizeof value);
    return value;
  }
  return -2;
}

TEST_F(DatagramSocketTest, MarksTrafficWithTheTosByteWithoutItsEcnBits) {
  // 0xB9: DSCP EF (46) with ECT(1) set by mistake in the settings.
  array<traffic_class_entry> classes;
  // Class 5 stands second in the list and class 6 is absent, so the lookups below show that
  // entries are found by class number, not by position, and that a missing class gives 0.
  classes.push_back(traffic_class_entry{11, 0x20});
  classes.push_back(traffic_class_entry{5, 0xB9});
  communicator_.set_dns_servers({}, classes, tls_options{});
  // The setting is kept as given, 0xB9. Its two lowest bits, 01, are the ECN field and are removed
  // for the wire: 0xB9 & 0xFC = 0xB8, the value the receiver must see.
  EXPECT_EQ(communicator_.type_of_service(5), 0xB9u);
  EXPECT_EQ(communicator_.type_of_service(6), 0u);
  datagram_options audio;
  audio.traffic_class = 5;
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    const bool ipv6 = loopback[0] == ':';
    plain_socket receiver(ipv6 ? AF_INET6 : AF_INET);
    receiver.bind_to(with_port(loopback, 0));
    // The system attaches the TOS byte or traffic class only on request, so the receiver asks
    // before anything is sent to it.
    const int on = 1;
    if (ipv6) {
      ASSERT_EQ(setsockopt(receiver.fd(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on), 0);
    } else {
      ASSERT_EQ(setsockopt(receiver.fd(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
    }
    datagram_socket socket =
        communicator_.connect_datagram({}, with_port(loopback, receiver.port()), audio, "media");
    ASSERT_EQ(socket.write(bytes_of("rtp")).code, datagram_write_error::no_error);
    EXPECT_EQ(ipv6 ? received_ancillary(receiver.fd(), IPPROTO_IPV6, IPV6_TCLASS)
                   : received_ancillary(receiver.fd(), IPPROTO_IP, IP_TOS),
              0xB8);
  }
  log_.deliver();
  const auto reports = log_.with_message("\nCreating socket with non-zero TOS byte.");
  // One report for each of the two loopback sockets. It shows the configured byte, 185 = 0xB9, not
  // the masked 184.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(incident_log::attribute(*reports[0], "Type of Service"), "185");
  using platform::traffic_type;
  // The top three bits of the four bytes are 5, 1, 6 and 0. 0x1C has bits set, but all of them
  // below those three, and it still counts as best effort.
  EXPECT_EQ(platform::traffic_type_of(0xB8), traffic_type::audio_video);
  EXPECT_EQ(platform::traffic_type_of(0x20), traffic_type::background);
  EXPECT_EQ(platform::traffic_type_of(0xC0), traffic_type::control);
  EXPECT_EQ(platform::traffic_type_of(0x1C), traffic_type::best_effort);
}

TEST_F(DatagramSocketTest, JoinsAMulticastGroupWithHopLimitThree) {
  const std::string missing = testing_support::run_in_network_namespace(
      {"ip link set lo up multicast on", "ip route add 224.0.0.0/4 dev lo"}, [] {
        message_loop loop;
        platform::communicator made_by;
        // The member binds to the group's port, as datagrams are delivered by destination port.
        // Connecting it to the group would filter out everything, because a multicast address is
        // not the source of any datagram.
        const address group = with_port("239.1.2.3", 40000);
        // Joined and not connected: it receives what is sent to the group.
        datagram_socket member = made_by.connect_datagram(at("0.0.0.0:40000"), group, datagram_options{}, "g");
        ASSERT_FALSE(member.is_null());
        ASSERT_EQ(member.flags() & socket_flag::error, 0u);
        fake_owner owner;
        member.flags(owner.callback());
        plain_socket sender(AF_INET);
        sender.send_to(group, "NOTIFY");
        ASSERT_TRUE(owner.wait_for_calls(1));
        u8 buffer[64];
        const io_result got = member.read(buffer);
        ASSERT_EQ(got.code, datagram_read_error::no_error);
        EXPECT_EQ(text_of(buffer, got.count), "NOTIFY");
        // What it sends to the group leaves with a hop limit of 3.
        plain_socket listener(AF_INET);
        const int on = 1;
        // Has to precede the bind, which is when the system looks at it.
        ASSERT_EQ(setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        // A port other than the member's 40000, so that the listener receives just the "hop"
        // datagram.
        listener.bind_to(with_port("0.0.0.0", 40001));
        ip_mreqn join{};
        join.imr_multiaddr.s_addr = htonl(0xEF010203);
        ASSERT_EQ(setsockopt(listener.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
        ASSERT_EQ(setsockopt(listener.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
        const address other_port = with_port("239.1.2.3", 40001);
        ASSERT_EQ(member.write(bytes_of("hop"), &other_port).code, datagram_write_error::no_error);
        const int ttl = received_ancillary(listener.fd(), IPPROTO_IP, IP_TTL);
        // Linux sends multicast with a hop limit of 1 by default, so 3 must have been set on the
        // socket. Loopback takes no hop off.
        EXPECT_EQ(ttl, 3);
      });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

// Adds the data as big-endian 16-bit words, folds the carries back in and returns the complement.
// An odd last byte counts as the high half of a word, and no data gives 0xFFFF. The fold is a loop
// because one pass can carry again: 0x1FFFF becomes 0x10000, then 1. The echo request below sums
// to 0x198EA, folds to 0x98EB and gives 0x6714.
u16 internet_checksum(const u8* data, std::size_t length) {
  u32 sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += hidden::load_be16(data + i);
  if (length % 2 != 0) sum += static_cast<u32>(data[length - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<u16>(~sum);
}

TEST_F(DatagramSocketTest, IcmpEchoOnLoopback) {
  // The group range lets processes of any group open ICMP datagram sockets, which Linux otherwise
  // restricts.
  const std::string missing = testing_support::run_in_network_namespace(
      {"ip link set lo up", "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range"}, [] {
        message_loop loop;
        platform::communicator made_by;
        datagram_options icmp;
        icmp.protocol = datagram_icmp;
        datagram_socket pinger = made_by.connect_datagram({}, at("127.0.0.1"), icmp, "g");
        ASSERT_FALSE(pinger.is_null());
        fake_owner owner;
        pinger.flags(owner.callback());
        // Echo request (RFC 792): type 8, code 0, checksum, identifier, sequence, data.
        u8 request[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', '-', 'o', 'r', 'v'};
        // Computed while the checksum field, bytes 2 and 3, is still zero, as the algorithm
        // requires; the result is stored there afterwards.
        const u16 sum = internet_checksum(request, sizeof request);
        hidden::store_be16(request + 2, sum);
        ASSERT_EQ(pinger.write(request).code, datagram_write_error::no_error);
        // A raw socket also sees the request itself; the reply is type 0.
        u8 reply[256];
        io_result got;
        bool answered = false;
        // Waits for one more callback in each round, as the first may bring something other than
        // the reply. Each round reads until nothing is left, and the loop ends without an answer
        // when no further call comes.
        for (int calls = 1; !answered && owner.wait_for_calls(calls); ++calls) {
          while ((got = pinger.read(reply)).code == datagram_read_error::no_error) {
            if (got.count == sizeof request && reply[0] == 0) answered = true;
          }
        }
        ASSERT_TRUE(answered);
        // Compares the eight data bytes "ping-orv" alone. In the header the type and checksum
        // differ in a reply, and the system may put its own identifier in place of the one sent.
        EXPECT_EQ(std::memcmp(reply + 8, request + 8, 8), 0);
      });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

// The peer of the link-local test: in a network namespace of its own at the
// other end of a veth pair, it sends from fe80::2 and waits for the echo.
// Returns the exit status for its process.
int link_local_peer(int ready, int go, u16 server_port) {
  // The new namespace must exist before the ready byte is written, because the parent then moves
  // v1 into it by this process's id. Each failing step has its own exit status, which the parent
  // prints.
  if (::unshare(CLONE_NEWNET) != 0) return 2;
  char byte = 1;
  // First tells the parent that the namespace is ready, then blocks until the parent has moved the
  // link and its server is listening.
  if (::write(ready, &byte, 1) != 1 || ::read(go, &byte, 1) != 1) return 3;
  // The link arrives here down and has to be brought up. With nodad the address can be used at
  // once, whereas duplicate address detection would delay it and make the bind below fail.
  if (std::system("ip link set lo up && ip link set v1 up && ip addr add fe80::2/64 dev v1 nodad") != 0) return 4;
  // Looked up after the move, in the namespace where the index will be used. Both the bind and the
  // send need it, since fe80:: addresses are ambiguous without an interface.
  const u32 v1 = if_nametoindex("v1");
  plain_socket peer(AF_INET6);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_scope_id = v1;
  inet_pton(AF_INET6, "fe80::2", &local.sin6_addr);
  if (::bind(peer.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 5;
  peer.send_to(with_port("fe80::1", server_port), "OPTIONS", v1);
  return peer.receive() == "OPTIONS" ? 0 : 6;
}

TEST_F(DatagramSocketTest, AnswersLinkLocalPeersOnTheirInterface) {
  const std::string missing = testing_support::run_in_network_namespace(
      {"ip link set lo up", "ip link add v0 type veth peer name v1", "ip link set v0 up",
       "ip addr add fe80::1/64 dev v0 nodad",
       // A second link that the system prefers for fe80::/64 and where fe80::2
       // seems to live too: only the interface the peer came from reaches it.
       "ip link add v2 type veth peer name v3", "ip link set v2 up", "ip link set v3 up",
       "ip addr add fe80::3/64 dev v2 nodad", "ip -6 route add fe80::/64 dev v2 metric 1",
       "ip neigh add fe80::2 lladdr 02:00:00:00:00:99 dev v2 nud permanent"},
      [] {
        // Fixed in advance because the child gets it at the fork, before the server exists. It
        // must match the port in the server's address text below.
        constexpr u16 kServerPort = 40010;
        int ready[2];
        int go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        // Forks before the loop and the communicator are made: a fork copies the calling thread
        // alone, so the child would otherwise inherit their state without their network thread.
        const pid_t peer = ::fork();
        ASSERT_GE(peer, 0);
        // _exit ends the child without running the exit handlers and destructors it inherited from
        // the test process.
        if (peer == 0) ::_exit(link_local_peer(ready[1], go[0], kServerPort));
        char byte = 0;
        // Blocks until the child has left this namespace; before that, moving v1 by the child's
        // process id would leave the link here.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_EQ(std::system(("ip link set v1 netns " + std::to_string(peer)).c_str()), 0);
        message_loop loop;
        platform::communicator made_by;
        // A wildcard socket: the answer's interface comes from what the peer sent.
        echo_server server(made_by, "[::]:40010", "g");
        ASSERT_EQ(server.port(), kServerPort);
        // Released after the server is bound, otherwise the peer's single "OPTIONS" could arrive
        // before anyone listens and would be lost.
        ASSERT_EQ(::write(go[1], &byte, 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(peer, &status, 0), peer);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer's step that failed (6: no echo)";
      });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

TEST_F(DatagramSocketTest, ReadinessIsRearmedUnderLoad) {
  echo_server server(communicator_, "127.0.0.1", "media");
  plain_socket client(AF_INET);
  client.bind_to(with_port("127.0.0.1", 0));
  const address target = with_port("127.0.0.1", server.port());
  constexpr int kBursts = 50;
  constexpr int kBurst = 64;
  int received = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    // Sends 64 datagrams in a row, then collects 64 echoes before the next burst. This bounds what
    // waits in the socket buffers while readiness still has to be announced again and again, for
    // 50 * 64 = 3200 datagrams in all.
    for (int i = 0; i < kBurst; ++i) client.send_to(target, "rtp-packet-" + std::to_string(i));
    for (int i = 0; i < kBurst; ++i) {
      // Counts by prefix, so a receive that timed out with "(nothing)" leaves the total short.
      if (client.receive().rfind("rtp-packet-", 0) == 0) ++received;
    }
  }
  EXPECT_EQ(received, kBursts * kBurst);
  // A callback reads every datagram that waits; none is called for nothing.
  EXPECT_LE(server.owner().calls(), kBursts * kBurst);
}

// The SIP way under load: the owner reads on its own thread, after posted
// notifications, while datagrams keep arriving; every one that came while
// it was reading must still produce a notification.
TEST_F(DatagramSocketTest, ReadsOnTheOwnersThreadMissNothingUnderLoad) {
  datagram_socket socket = communicator_.listen_datagram(at("127.0.0.1"), datagram_options{}, "signalling");
  // A plain int is enough, since both the handler and the condition below run on the loop thread.
  int read = 0;
  const auto subscription = simple_flags_changed::notify_flags_changed(socket, {}, [&] {
    u8 buffer[256];
    while (socket.read(buffer).code == datagram_read_error::no_error) ++read;
  });
  plain_socket client(AF_INET);
  const address target = with_port("127.0.0.1", socket.endpoints().local->port);
  constexpr int kBursts = 200;
  constexpr int kBurst = 16;
  for (int burst = 1; burst <= kBursts; ++burst) {
    // Sending from a second thread lets datagrams arrive while the handler is reading. One that
    // slipped in between the last read and the next notification, without being announced, would
    // stall the burst.
    std::thread sender([&] {
      for (int i = 0; i < kBurst; ++i) client.send_to(target, "MESSAGE");
    });
    // The count runs on over all bursts: burst 3 is complete at 48. The result is kept until after
    // the join, because an ASSERT that returned earlier would destroy a joinable thread and end
    // the process.
    const bool all = message_loop::run_until([&] { return read == burst * kBurst; }, 10000);
    sender.join();
    ASSERT_TRUE(all) << "stalled in burst " << burst << " after " << read << " datagrams";
  }
}

TEST_F(DatagramSocketTest, TrafficCountersTallyUntilRemoved) {
  echo_server server(communicator_, "127.0.0.1", "media");
  const shared_ptr<traffic_counter> counter = make_shared<traffic_counter>();
  server.socket().add_traffic_counter(counter);
  plain_socket client(AF_INET);
  const address target = with_port("127.0.0.1", server.port());
  client.send_to(target, "12345");
  EXPECT_EQ(client.receive(), "12345");
  // The echo is counted after its send returned, on the network thread.
  ASSERT_TRUE(testing::eventually([&] {
    // The network thread updates the counter under the same lock, so the test takes it for each
    // look.
    hidden::critical_section::scope held(counter->lock);
    return counter->datagrams_sent == 1;
  }));
  // Removed after the first echo was seen in the tally, so that its send is sure to be included.
  // The second exchange must leave no trace: the totals stay at 1 datagram and 5 bytes each way,
  // not 2 and 8.
  server.socket().remove_traffic_counter(counter);
  client.send_to(target, "123");
  EXPECT_EQ(client.receive(), "123");
  hidden::critical_section::scope held(counter->lock);
  EXPECT_EQ(counter->datagrams_received, 1u);
  EXPECT_EQ(counter->datagram_bytes_received, 5u);
  EXPECT_EQ(counter->datagrams_sent, 1u);
  EXPECT_EQ(counter->datagram_bytes_sent, 5u);
  EXPECT_EQ(counter->stream_bytes_received, 0u);
}

TEST_F(DatagramSocketTest, EmptyDestinationIsAFailedSend) {
  datagram_options options;
  options.fail_on_error = true;
  datagram_socket socket = communicator_.listen_datagram(at("127.0.0.1"), options, "g");
  const address nothing = with_port("", 5060);  // a port, no address: never 0.0.0.0
  // The destination has a port but no address, so the write fails with the general code.
  EXPECT_EQ(socket.write(bytes_of("x"), &nothing).code, datagram_write_error::general);
  error_stack errors;
  socket.errors(errors);
  // A single entry with the errno value, unlike the pair for an unreachable network.
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].code, EDESTADDRREQ);
  // Without a peer a connected socket cannot be made.
  datagram_socket unconnected = communicator_.connect_datagram(at("127.0.0.1"), {}, datagram_options{}, "g");
  EXPECT_NE(unconnected.flags() & socket_flag::error, 0u);
}

}  // namespace
}  // namespace orv::network::low_latency
