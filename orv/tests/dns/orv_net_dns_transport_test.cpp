/*
 * Drives transport2 with fake sockets and a virtual clock, so that ten seconds of resending pass
 * without waiting. A test hands a transaction to start(), moves the clock to run timers and queued
 * work, and reads the sent packets from the fakes; answers go in through the same fake sockets.
 * The completion copies the finished transaction into an outcome, where the tests check whether it
 * has ended, with which result code and with which response bytes.
 */
#include "orv_net_dns_transport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_dns_message.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace orv::network::dns {
namespace {

using testing::fake_communicator;
using testing::fake_datagram_socket;
using testing::ipv4_address;
using testing::message_builder;
using testing::view;

class DnsTransportTest : public ::testing::Test {
 protected:
  struct outcome {
    bool done = false;
    result code = result::success;
    std::vector<u8> response;
  };

  auto_ptr<transaction> make_transaction(std::vector<address> servers, const char* name = "example.com") {
    auto_ptr<transaction> t = make_auto<transaction>();
    t->query_name = name;
    t->query_type = qtype{qtype::a};
    EXPECT_EQ(write_query(t->query_packet, string_const_ref(name), qtype::a, false), result::success);
    for (const address& s : servers) t->nameservers.push_back(s);
    return t;
  }

  void start(auto_ptr<transaction>&& t, outcome& seen) {
    // The completion holds a reference, so seen must still exist when it runs.
    transport_.start(std::move(t), transport::completion([&seen](auto_ptr<transaction> back) {
      seen.done = true;
      seen.code = back->outcome;
      seen.response.assign(back->response.begin(), back->response.end());
    }));
    // Runs the first tick by hand so the first packet is out without moving the clock. Completion
    // still waits for the loop, even for a transaction without servers.
    transport_.tick_now();
  }

  // Packets each server got, by its IPv4 text.
  std::map<std::string, int> sends() {
    // Sums over the sockets of all transactions. The key includes the port, and a server that got
    // nothing has no entry, so comparing whole maps also shows that no other server was sent to.
    std::map<std::string, int> count;
    for (const auto& socket : sockets_.datagrams) {
      for (const auto& d : socket->sent) ++count[testing_support::std_text(d.peer.format())];
    }
    return count;
  }

  void answer_from(const address& from, std::vector<u8> bytes) {
    auto socket = sockets_.sender_of_last();
    ASSERT_TRUE(socket);
    fake_communicator::deliver(*socket, std::move(bytes), from);
    clock_.run_for(0);
  }

  std::vector<u8> last_query() {
    auto socket = sockets_.sender_of_last();
    return socket ? socket->sent.back().bytes : std::vector<u8>();
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  fake_communicator sockets_;
  // Declared after the loop, the clock and the fakes: members are built in this order and
  // destroyed in reverse, so the transport starts after and ends before the sockets it was given.
  transport2 transport_{sockets_};
  const address a_ = ipv4_address("192.0.2.1", 53);
  const address b_ = ipv4_address("192.0.2.2", 53);
  const address c_ = ipv4_address("192.0.2.3", 5353);
};

TEST_F(DnsTransportTest, RetransmitsOnScheduleAndTimesOutAfterTenSeconds) {
  outcome seen;
  start(make_transaction({a_, b_, c_}), seen);
  using counts = std::map<std::string, int>;
  EXPECT_EQ(sends(), (counts{{"192.0.2.1:53", 1}}));
  clock_.run_for(499);
  EXPECT_EQ(sends(), (counts{{"192.0.2.1:53", 1}}));
  clock_.run_for(1);
  // Each server joins 500 ms after the one before it and then gets a packet every 500 ms, so at
  // 500 ms the first has 2 and the second 1, and at 1000 ms the counts are 3, 2 and 1.
  EXPECT_EQ(sends(), (counts{{"192.0.2.1:53", 2}, {"192.0.2.2:53", 1}}));
  clock_.run_for(500);
  EXPECT_EQ(sends(), (counts{{"192.0.2.1:53", 3}, {"192.0.2.2:53", 2}, {"192.0.2.3:5353", 1}}));
  clock_.run_for(8999);
  EXPECT_FALSE(seen.done);
  // Now at 499 + 1 + 500 + 8999 = 9999 ms: the packets at 0, 500 and so on up to 9500 make 20, and
  // the limit is one ms away.
  EXPECT_EQ(sends()["192.0.2.1:53"], 20);
  clock_.run_for(100);
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.code, result::timeout);
  EXPECT_TRUE(seen.response.empty());
  // The transaction's socket is closed with it.
  EXPECT_FALSE(sockets_.datagrams[0]->open);
}

TEST_F(DnsTransportTest, OnlyTheQueriedServersMatchingAnswerCounts) {
  outcome seen;
  start(make_transaction({a_, c_}), seen);
  const std::vector<u8> query = last_query();
  ASSERT_FALSE(query.empty());
  const std::vector<u8> good = message_builder::answer_to(view(query))
                                   .answer({"example.com", qtype::a, message_builder::ipv4(0xC0000201)})
                                   .bytes();
  struct Case {
    const char* what;
    address from;
    std::vector<u8> bytes;
  };
  // Each entry misses a condition: sender port, sender address, question, id, response bit or a
  // full header. None may end the transaction, or the good answer after the loop would come too
  // late. The clock stands still meanwhile, so only the first server has been asked.
  const Case spoofed[] = {
      {"right address, wrong port", ipv4_address("192.0.2.1", 5353), good},
      {"another host", ipv4_address("198.51.100.1", 53), good},
      {"wrong question", a_, message_builder().id(packet_id(view(query))).flags(0x8180).question("example.net", qtype::a).bytes()},
      {"wrong id", a_, message_builder::answer_to(view(query)).id(static_cast<u16>(packet_id(view(query)) + 1)).bytes()},
      {"QR 0", a_, message_builder::answer_to(view(query)).flags(0x0100).bytes()},
      {"one byte", a_, std::vector<u8>{1}},
  };
  for (const Case& c : spoofed) {
    SCOPED_TRACE(c.what);
    answer_from(c.from, c.bytes);
    EXPECT_FALSE(seen.done);
  }
  answer_from(a_, good);
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.code, result::success);
  EXPECT_EQ(seen.response, good);
}

TEST_F(DnsTransportTest, EachTransactionHasItsOwnSocketAndId) {
  outcome first, second;
  start(make_transaction({a_}), first);
  start(make_transaction({a_}), second);
  ASSERT_EQ(sockets_.datagrams.size(), 2u);
  const std::vector<u8>& one = sockets_.datagrams[0]->sent.at(0).bytes;
  const std::vector<u8>& two = sockets_.datagrams[1]->sent.at(0).bytes;
  // The same question on two sockets; an answer on one does not finish the
  // other, even with the other's id.
  fake_communicator::deliver(*sockets_.datagrams[0], message_builder::answer_to(view(two)).bytes(), a_);
  clock_.run_for(0);
  // The two ids may happen to be equal, and then the delivered answer is a right one for the first
  // transaction; the expectation follows the ids instead of assuming they differ.
  EXPECT_EQ(first.done, packet_id(view(one)) == packet_id(view(two)));
  EXPECT_FALSE(second.done);
}

TEST_F(DnsTransportTest, TruncatedAnswerIsAskedAgainOverTcp) {
  outcome seen;
  start(make_transaction({a_, b_}), seen);
  const std::vector<u8> second_query = last_query();
  const std::vector<u8> second_answer = message_builder::answer_to(view(second_query))
                                            .answer({"example.com", qtype::a, message_builder::ipv4(0xC0000207)})
                                            .bytes();
  // Set before the truncated answer arrives, because that answer opens the stream. DNS over TCP
  // puts a two-byte length, high byte first, before the message: 300 bytes would be announced as
  // 1, 44.
  sockets_.prepare_stream = [&](testing::fake_stream_socket::shared& s) {
    s.to_read = {static_cast<u8>(second_answer.size() >> 8), static_cast<u8>(second_answer.size())};
    s.to_read.insert(s.to_read.end(), second_answer.begin(), second_answer.end());
  };
  // 0x8380 is 0x8180 with the truncation bit 0x0200 added.
  answer_from(a_, message_builder::answer_to(view(second_query)).flags(0x8380).bytes());
  ASSERT_EQ(sockets_.streams.size(), 1u);
  EXPECT_EQ(testing_support::std_text(sockets_.streams[0]->remote.format()), "192.0.2.1:53");
  // The query went out behind its length.
  std::vector<u8> framed = {static_cast<u8>(second_query.size() >> 8), static_cast<u8>(second_query.size())};
  framed.insert(framed.end(), second_query.begin(), second_query.end());
  EXPECT_EQ(sockets_.streams[0]->written, framed);
  clock_.run_for(0);
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.code, result::success);
  EXPECT_EQ(seen.response, second_answer);
}

TEST_F(DnsTransportTest, FailedTcpCountsAsThatServersFailure) {
  sockets_.prepare_stream = [](testing::fake_stream_socket::shared& s) { s.close_after_read = true; };
  outcome seen;
  start(make_transaction({a_, b_}), seen);
  const std::vector<u8> query = last_query();
  answer_from(a_, message_builder::answer_to(view(query)).flags(0x8380).bytes());
  ASSERT_EQ(sockets_.streams.size(), 1u);
  clock_.run_for(600);
  EXPECT_FALSE(seen.done);
  // The first server gets no more UDP copies; the second takes over.
  EXPECT_EQ(sends()["192.0.2.1:53"], 1);
  EXPECT_EQ(sends()["192.0.2.2:53"], 1);
  // Built from the query to the first server, yet valid from the second: the packets of one
  // transaction share id and question.
  const std::vector<u8> good = message_builder::answer_to(view(query)).bytes();
  answer_from(b_, good);
  ASSERT_TRUE(seen.done);
  EXPECT_EQ(seen.code, result::success);
}

TEST_F(DnsTransportTest, UnusableTransactionsAndUnreachableServers) {
  outcome no_servers;
  start(make_transaction({}), no_servers);
  EXPECT_FALSE(no_servers.done);  // never from inside start()
  clock_.run_for(0);
  EXPECT_TRUE(no_servers.done);
  EXPECT_EQ(no_servers.code, result::logic_error);

  // A server on 0.x.x.x is never sent to; with nothing queued the next tick
  // ends the transaction.
  outcome unusable;
  start(make_transaction({ipv4_address("0.1.2.3", 53)}), unusable);
  clock_.run_for(100);
  EXPECT_TRUE(unusable.done);
  EXPECT_EQ(unusable.code, result::timeout);

  // Network unreachable drops the server's queue at once.
  outcome unreachable;
  start(make_transaction({a_}), unreachable);
  clock_.run_for(0);
  EXPECT_FALSE(unreachable.done);
  // Set after the first packet went out, so the resend at 500 ms is what fails; the only server's
  // queue is then gone and the transaction ends there instead of at ten seconds.
  sockets_.datagrams.back()->write_code = low_latency::datagram_write_error::network_unreachable;
  clock_.run_for(500);
  EXPECT_TRUE(unreachable.done);
  EXPECT_EQ(unreachable.code, result::timeout);
}

TEST_F(DnsTransportTest, WithoutCommunicationNothingIsSent) {
  transport_.set_communication_desired(false);
  outcome seen;
  start(make_transaction({a_}), seen);
  // The time limit runs even though nothing is sent: still open at 9900 ms, timed out at 10000.
  clock_.run_for(9900);
  EXPECT_TRUE(sends().empty());
  EXPECT_FALSE(seen.done);
  clock_.run_for(100);
  EXPECT_TRUE(seen.done);
  EXPECT_EQ(seen.code, result::timeout);
}

}  // namespace
}  // namespace orv::network::dns
