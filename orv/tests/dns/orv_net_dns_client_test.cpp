#include "orv_net_dns_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_dns_message.h"
#include "orv_test_clock.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv::network::dns {
namespace {

using testing::ipv4_address;
using testing::message_builder;
using testing::view;
using testing_support::std_text;

using testing::fake_transport;

// One callback's outcome.
template <class Record>
struct answer {
  int calls = 0;
  bool has_records = false;
  std::vector<Record> records;
  i64 at_ms = -1;
  testing_support::virtual_clock* clock = nullptr;

  client::result_callback<Record> callback() {
    return client::result_callback<Record>([this](auto_ptr<request>, auto_ptr<array<Record>> found) {
      ++calls;
      has_records = static_cast<bool>(found);
      records.clear();
      if (found) records.assign(found->begin(), found->end());
      at_ms = clock->elapsed_ms();
    });
  }
};

auto_ptr<request> ask(const char* name, u64 context = 0) {
  auto_ptr<request> made = make_auto<request>();
  made->name = name;
  made->context = context;
  return made;
}

class DnsClientTest : public ::testing::Test {
 protected:
  DnsClientTest() {
    auto_ptr<fake_transport> owned = make_auto<fake_transport>();
    transport_ = owned.get();
    client_ = make_auto<client>(auto_ptr<transport>(std::move(owned)));
    client::options configured;
    configured.nameservers.push_back(server_a_);
    configured.nameservers.push_back(server_b_);
    client_->set_options(configured);
  }

  template <class Record>
  answer<Record> make_answer() {
    answer<Record> made;
    made.clock = &clock_;
    return made;
  }

  // The i-th started transaction, answered by `from` with `bytes` (empty:
  // a timeout).
  void complete(std::size_t i, const std::vector<u8>& bytes, const address& from) {
    ASSERT_LT(i, transport_->started_.size());
    ASSERT_TRUE(transport_->started_[i].running);
    transport_->complete(i, bytes, from);
  }
  std::vector<u8> query_of(std::size_t i) {
    const array<u8>& packet = transport_->started_.at(i).running->query_packet;
    return std::vector<u8>(packet.begin(), packet.end());
  }
  std::string name_of(std::size_t i) { return std_text(transport_->started_.at(i).running->query_name); }
  std::vector<std::string> servers_of(std::size_t i) {
    std::vector<std::string> listed;
    for (const address& s : transport_->started_.at(i).running->nameservers) listed.push_back(std_text(s.format()));
    return listed;
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  fake_transport* transport_ = nullptr;
  auto_ptr<client> client_;
  const address server_a_ = ipv4_address("192.0.2.53", 53);
  const address server_b_ = ipv4_address("192.0.2.54", 53);
};

TEST_F(DnsClientTest, LocalhostIsAnsweredWithoutTraffic) {
  answer<a::record> v4 = make_answer<a::record>();
  answer<aaaa::record> v6 = make_answer<aaaa::record>();
  auto_ptr<handle> h4 = client_->query_a(ask("LocalHost"), v4.callback());
  auto_ptr<handle> h6 = client_->query_aaaa(ask("localhost"), v6.callback());
  EXPECT_EQ(v4.calls, 0);  // never from inside the query
  clock_.run_for(0);
  ASSERT_EQ(v4.records.size(), 1u);
  EXPECT_EQ(v4.records[0].address, 0x7F000001u);
  EXPECT_EQ(v4.records[0].ttl, client::localhost_ttl_ms);
  ASSERT_EQ(v6.records.size(), 1u);
  EXPECT_EQ(v6.records[0].address[7], 1);
  EXPECT_TRUE(transport_->started_.empty());
  // With a final dot it is an ordinary name.
  auto_ptr<handle> dotted = client_->query_a(ask("localhost."), v4.callback());
  EXPECT_EQ(transport_->started_.size(), 1u);
}

TEST_F(DnsClientTest, EqualQuestionsShareOneTransactionAndTheCache) {
  testing_support::incident_log log;
  answer<a::record> first = make_answer<a::record>(), second = make_answer<a::record>(),
                    third = make_answer<a::record>(), later = make_answer<a::record>();
  auto_ptr<handle> h1 = client_->query_a(ask("example.com"), first.callback());
  auto_ptr<handle> h2 = client_->query_a(ask("EXAMPLE.com"), second.callback());
  auto_ptr<handle> h3 = client_->query_a(ask("example.com"), third.callback());
  ASSERT_EQ(transport_->started_.size(), 1u);
  complete(0,
           message_builder::answer_to(view(query_of(0)))
               .answer({"example.com", qtype::a, message_builder::ipv4(0xC0000201), 60})
               .bytes(),
           server_a_);
  clock_.run_for(200);
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.at_ms, 0);
  EXPECT_GE(second.at_ms, 30);
  EXPECT_LE(second.at_ms, 70);
  EXPECT_GE(third.at_ms - second.at_ms, 30);
  EXPECT_LE(third.at_ms - second.at_ms, 70);
  EXPECT_EQ(third.records.size(), 1u);
  log.deliver();
  ASSERT_EQ(log.with_message("already in progress").size(), 2u);
  const auto finished = log.with_message("Transaction finished.");
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(testing_support::incident_log::attribute(*finished.back(), "Finished Request Count"), "3");

  clock_.run_for(10000);
  auto_ptr<handle> h4 = client_->query_a(ask("Example.Com"), later.callback());
  clock_.run_for(0);
  EXPECT_EQ(transport_->started_.size(), 1u);
  ASSERT_EQ(later.records.size(), 1u);
  log.deliver();
  const auto cached = log.with_message("Using cached response.");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*cached[0], "Expires In"), "49 seconds");
}

TEST_F(DnsClientTest, FailuresAreCachedAndStaleAnswersServedMeanwhile) {
  answer<a::record> got = make_answer<a::record>();
  auto_ptr<handle> h = client_->query_a(ask("example.com"), got.callback());
  complete(0,
           message_builder::answer_to(view(query_of(0)))
               .answer({"example.com", qtype::a, message_builder::ipv4(0xC0000201), 1})
               .bytes(),
           server_a_);
  clock_.run_for(1001);  // the answer expired
  h = client_->query_a(ask("example.com"), got.callback());
  ASSERT_EQ(transport_->started_.size(), 2u);
  complete(1, {}, server_a_);  // the new transaction fails
  clock_.run_for(0);
  ASSERT_EQ(got.records.size(), 1u);  // the old answer, served again
  EXPECT_EQ(got.records[0].address, 0xC0000201u);
  clock_.run_for(29000);
  h = client_->query_a(ask("example.com"), got.callback());
  clock_.run_for(0);
  EXPECT_EQ(transport_->started_.size(), 2u);
  EXPECT_EQ(got.calls, 3);
  clock_.run_for(1001);
  h = client_->query_a(ask("example.com"), got.callback());
  EXPECT_EQ(transport_->started_.size(), 3u);

  // A name that never had an answer is answered "none" for 30 s.
  answer<aaaa::record> none = make_answer<aaaa::record>();
  auto_ptr<handle> h6 = client_->query_aaaa(ask("nothing.example"), none.callback());
  complete(3, message_builder::answer_to(view(query_of(3))).bytes(), server_a_);
  clock_.run_for(0);
  EXPECT_EQ(none.calls, 1);
  EXPECT_FALSE(none.has_records);
  h6 = client_->query_aaaa(ask("nothing.example"), none.callback());
  clock_.run_for(0);
  EXPECT_EQ(none.calls, 2);
  EXPECT_EQ(transport_->started_.size(), 4u);
}

TEST_F(DnsClientTest, DeadlineAndCancellation) {
  answer<a::record> slow = make_answer<a::record>();
  auto_ptr<handle> h = client_->query_a(ask("slow.example"), slow.callback());
  clock_.run_for(19999);
  EXPECT_EQ(slow.calls, 0);
  clock_.run_for(1);
  EXPECT_EQ(slow.calls, 1);
  EXPECT_FALSE(slow.has_records);
  // The transaction goes on and still fills the cache.
  complete(0,
           message_builder::answer_to(view(query_of(0)))
               .answer({"slow.example", qtype::a, message_builder::ipv4(0xC0000209)})
               .bytes(),
           server_a_);
  answer<a::record> cached = make_answer<a::record>();
  auto_ptr<handle> again = client_->query_a(ask("slow.example"), cached.callback());
  clock_.run_for(0);
  EXPECT_EQ(cached.records.size(), 1u);
  EXPECT_EQ(slow.calls, 1);

  // Released after the answer was queued: the callback never runs.
  answer<a::record> dropped = make_answer<a::record>();
  auto_ptr<handle> released = client_->query_a(ask("slow.example"), dropped.callback());
  released.reset();
  clock_.run_for(30000);
  EXPECT_EQ(dropped.calls, 0);
}

TEST_F(DnsClientTest, DestroyingTheClientEndsOpenQuestionsSpacedApart) {
  std::vector<answer<a::record>> waiting(4);
  std::vector<auto_ptr<handle>> handles;
  for (int i = 0; i < 4; ++i) {
    waiting[i].clock = &clock_;
    handles.push_back(client_->query_a(ask(i % 2 == 0 ? "a.example" : "b.example"), waiting[i].callback()));
  }
  client_.reset();
  clock_.run_for(1000);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(waiting[i].calls, 1);
    EXPECT_FALSE(waiting[i].has_records);
  }
  EXPECT_EQ(waiting[0].at_ms, 0);
  for (int i = 1; i < 4; ++i) {
    EXPECT_GE(waiting[i].at_ms - waiting[i - 1].at_ms, 30);
    EXPECT_LE(waiting[i].at_ms - waiting[i - 1].at_ms, 70);
  }
}

TEST_F(DnsClientTest, CnamesRestartOrMergeTheTransaction) {
  answer<a::record> alias = make_answer<a::record>(), target = make_answer<a::record>();
  auto_ptr<handle> h1 = client_->query_a(ask("www.example.com"), alias.callback());
  complete(0,
           message_builder::answer_to(view(query_of(0)))
               .answer({"www.example.com", qtype::cname, message_builder::name("host.example.net")})
               .bytes(),
           server_a_);
  // Restarted for the target, from the configured servers again.
  ASSERT_EQ(transport_->started_.size(), 2u);
  EXPECT_EQ(name_of(1), "host.example.net");
  complete(1,
           message_builder::answer_to(view(query_of(1)))
               .answer({"host.example.net", qtype::a, message_builder::ipv4(0xC0000202)})
               .bytes(),
           server_a_);
  clock_.run_for(0);
  ASSERT_EQ(alias.records.size(), 1u);
  EXPECT_EQ(alias.records[0].address, 0xC0000202u);
  // Both names are cached now.
  auto_ptr<handle> h2 = client_->query_a(ask("host.example.net"), target.callback());
  clock_.run_for(0);
  EXPECT_EQ(target.records.size(), 1u);
  EXPECT_EQ(transport_->started_.size(), 2u);

  // A CNAME to a name already being resolved hands the requests over.
  answer<aaaa::record> x = make_answer<aaaa::record>(), t = make_answer<aaaa::record>();
  auto_ptr<handle> hx = client_->query_aaaa(ask("x.example"), x.callback());
  auto_ptr<handle> ht = client_->query_aaaa(ask("t.example"), t.callback());
  complete(2,
           message_builder::answer_to(view(query_of(2)))
               .answer({"x.example", qtype::cname, message_builder::name("t.example")})
               .bytes(),
           server_a_);
  EXPECT_EQ(transport_->started_.size(), 4u);
  complete(3,
           message_builder::answer_to(view(query_of(3)))
               .answer({"t.example", qtype::aaaa, message_builder::ipv6("2001:db8::7")})
               .bytes(),
           server_a_);
  clock_.run_for(200);
  EXPECT_EQ(x.records.size(), 1u);
  EXPECT_EQ(t.records.size(), 1u);
}

TEST_F(DnsClientTest, SrvAnswersAreOrderedAndCarryListedTargetsAddresses) {
  answer<srv::record> got = make_answer<srv::record>();
  auto_ptr<handle> h = client_->query_srv(ask("_sip._udp.example.com"), got.callback());
  complete(0,
           message_builder::answer_to(view(query_of(0)))
               .answer({"_sip._udp.example.com", qtype::srv, message_builder::srv(20, 0, 5060, "c.example.com")})
               .answer({"_sip._udp.example.com", qtype::srv, message_builder::srv(10, 0, 5060, "a.example.com")})
               .additional({"a.example.com", qtype::a, message_builder::ipv4(0xC0000205)})
               .additional({"a.example.com", qtype::a, message_builder::ipv4(0)})
               .additional({"other.example.com", qtype::a, message_builder::ipv4(0xC0000206)})
               .bytes(),
           server_a_);
  clock_.run_for(0);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(std_text(got.records[0].target), "a.example.com");
  ASSERT_EQ(got.records[0].a_records.size(), 1);
  EXPECT_EQ(got.records[0].a_records[0].address, 0xC0000205u);
  EXPECT_EQ(got.records[1].a_records.size(), 0);

  // An A question takes nothing from the additional section.
  answer<a::record> address_answer = make_answer<a::record>();
  auto_ptr<handle> ha = client_->query_a(ask("q.example.com"), address_answer.callback());
  complete(1,
           message_builder::answer_to(view(query_of(1)))
               .additional({"q.example.com", qtype::a, message_builder::ipv4(0xC0000208)})
               .bytes(),
           server_a_);
  clock_.run_for(0);
  EXPECT_EQ(address_answer.calls, 1);
  EXPECT_FALSE(address_answer.has_records);
}

TEST_F(DnsClientTest, ServerErrorFailsOverToTheOthers) {
  testing_support::incident_log log;
  answer<a::record> got = make_answer<a::record>();
  auto_ptr<handle> h = client_->query_a(ask("example.com"), got.callback());
  complete(0, message_builder::answer_to(view(query_of(0))).flags(0x8182).bytes(), server_a_);
  ASSERT_EQ(transport_->started_.size(), 2u);
  EXPECT_EQ(servers_of(1), (std::vector<std::string>{"192.0.2.54:53"}));
  // From the last server the error is the answer.
  complete(1, message_builder::answer_to(view(query_of(1))).flags(0x8183).bytes(), server_b_);
  clock_.run_for(0);
  EXPECT_EQ(got.calls, 1);
  EXPECT_FALSE(got.has_records);
  log.deliver();
  const auto errors = log.with_message("Nameserver reported error condition.");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(testing_support::incident_log::attribute(*errors[0], "Alternative Nameservers Available"), "Yes");
  EXPECT_EQ(testing_support::incident_log::attribute(*errors[1], "Alternative Nameservers Available"), "No");
}

TEST_F(DnsClientTest, InvalidNameserversAreRemovedAndReported) {
  testing_support::incident_log log(incident::error_severity);
  client::options options;
  options.nameservers.push_back(server_a_);
  address named;
  named.host_name = "ns.example";
  named.port = 53;
  options.nameservers.push_back(named);
  options.nameservers.push_back(server_b_);
  client_->set_options(options);
  ASSERT_EQ(client_->current_options().nameservers.size(), 2);
  log.deliver();
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_NE(std_text(log.entries[0]->message).find("without an IP address:\nns.example:53"), std::string::npos);
  // Each setting is checked afresh; a clean list reports nothing.
  client_->set_options(options);
  log.deliver();
  client::options clean;
  clean.nameservers.push_back(server_a_);
  client_->set_options(clean);
  log.deliver();
  EXPECT_EQ(log.entries.size(), 2u);
}

// Iteration from the root hints: referrals within their zone, glue from
// inside it, name servers without glue looked up first.
class DnsIterationTest : public DnsClientTest {
 protected:
  DnsIterationTest() {
    client::options roots;
    roots.root_hints.push_back(root_);
    client_->set_options(roots);
  }
  const address root_ = ipv4_address("127.0.0.10", 53);
};

TEST_F(DnsIterationTest, ReferralsAreFollowedWithinTheirZone) {
  answer<a::record> got = make_answer<a::record>();
  auto_ptr<handle> h = client_->query_a(ask("www.example.com"), got.callback());
  EXPECT_EQ(servers_of(0), (std::vector<std::string>{"127.0.0.10:53"}));
  complete(0,
           message_builder::answer_to(view(query_of(0)))
               .flags(0x8000)
               // Out of the question's path: ignored.
               .authority({"org", qtype::ns, message_builder::name("ns.evil.org")})
               .authority({"com", qtype::ns, message_builder::name("ns1.example.com")})
               .authority({"com", qtype::ns, message_builder::name("ns.other.net")})
               .additional({"ns1.example.com", qtype::a, message_builder::ipv4(0x7F00000B)})
               .additional({"ns1.example.com", qtype::a, message_builder::ipv4(0x7F00000C)})
               .additional({"ns1.example.com", qtype::aaaa, message_builder::ipv6("::1")})
               .additional({"ns.evil.org", qtype::a, message_builder::ipv4(0x7F000063)})
               // Glue from outside the referred zone is not trusted.
               .additional({"ns.other.net", qtype::a, message_builder::ipv4(0x7F000064)})
               .bytes(),
           root_);
  ASSERT_EQ(transport_->started_.size(), 2u);
  EXPECT_EQ(servers_of(1), (std::vector<std::string>{"ns1.example.com/127.0.0.11/[0:0:0:0:0:0:0:1]:53"}));
  EXPECT_EQ(transport_->started_[1].running->nameserver_names.size(), 1);
  EXPECT_EQ(std_text(transport_->started_[1].running->zone), "com");

  // A server that refers back up (or sideways) is not followed.
  complete(1,
           message_builder::answer_to(view(query_of(1)))
               .flags(0x8000)
               .authority({"com", qtype::ns, message_builder::name("ns1.example.com")})
               .additional({"ns1.example.com", qtype::a, message_builder::ipv4(0x7F00000D)})
               .bytes(),
           ipv4_address("127.0.0.11", 53));
  clock_.run_for(0);
  EXPECT_EQ(transport_->started_.size(), 2u);
  EXPECT_EQ(got.calls, 1);
  EXPECT_FALSE(got.has_records);
}

TEST_F(DnsIterationTest, ReferralWithoutGlueWaitsForTheServersAddress) {
  answer<a::record> got = make_answer<a::record>();
  auto_ptr<handle> h = client_->query_a(ask("www.example.com"), got.callback());
  complete(0,
           message_builder::answer_to(view(query_of(0)))
               .flags(0x8000)
               .authority({"example.com", qtype::ns, message_builder::name("ns.example.net")})
               .bytes(),
           root_);
  // Held: A and AAAA look-ups of the server's name from the roots.
  ASSERT_EQ(transport_->started_.size(), 3u);
  EXPECT_EQ(name_of(1), "ns.example.net");
  EXPECT_EQ(name_of(2), "ns.example.net");
  complete(1,
           message_builder::answer_to(view(query_of(1)))
               .answer({"ns.example.net", qtype::a, message_builder::ipv4(0x7F000014)})
               .bytes(),
           root_);
  complete(2, message_builder::answer_to(view(query_of(2))).bytes(), root_);
  clock_.run_for(100);
  ASSERT_EQ(transport_->started_.size(), 4u);
  EXPECT_EQ(name_of(3), "www.example.com");
  EXPECT_EQ(servers_of(3), (std::vector<std::string>{"ns.example.net/127.0.0.20:53"}));
  complete(3,
           message_builder::answer_to(view(query_of(3)))
               .answer({"www.example.com", qtype::a, message_builder::ipv4(0x7F000015)})
               .bytes(),
           ipv4_address("127.0.0.20", 53));
  clock_.run_for(0);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].address, 0x7F000015u);
}

TEST_F(DnsIterationTest, RootServersRotateWithTheSerial) {
  client::options roots;
  for (const char* text : {"127.0.0.10", "127.0.0.11", "127.0.0.12"}) roots.root_hints.push_back(ipv4_address(text, 53));
  client_->set_options(roots);
  std::vector<auto_ptr<handle>> handles;
  answer<a::record> ignored = make_answer<a::record>();
  for (const char* name : {"a.example", "b.example", "c.example", "d.example"}) {
    handles.push_back(client_->query_a(ask(name), ignored.callback()));
  }
  EXPECT_EQ(servers_of(0)[0], "127.0.0.10:53");
  EXPECT_EQ(servers_of(1)[0], "127.0.0.11:53");
  EXPECT_EQ(servers_of(2)[0], "127.0.0.12:53");
  EXPECT_EQ(servers_of(3)[0], "127.0.0.10:53");
  // The shipped table is the thirteen IANA roots.
  const array<address> iana = client::iana_root_hints();
  ASSERT_EQ(iana.size(), 13);
  EXPECT_EQ(std_text(iana[0].format()), "a.root-servers.net/198.41.0.4/[2001:503:BA3E:0:0:0:2:30]:53");
}

}  // namespace
}  // namespace orv::network::dns
