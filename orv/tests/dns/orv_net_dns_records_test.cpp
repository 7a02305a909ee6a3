/*
 * Feeds hand-built DNS messages and records to the record code and checks expiry, answer scanning,
 * sorting, NAPTR field parsing and text dumps. The scan tests go from message bytes through
 * parse() to scan_section(), which extends the list of names while it fills the record array; the
 * lifetime, sorting and dump tests set record fields directly. Lifetimes are kept in milliseconds
 * and shown in whole seconds, with a virtual clock to move time.
 */
#include "orv_net_dns_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_net_dns_message.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace orv::network::dns {
namespace {

using testing::message_builder;
using testing::view;
using testing_support::std_text;

constexpr u32 kFirst = 0xC0000201;   // 192.0.2.1
constexpr u32 kSecond = 0xC0000202;  // 192.0.2.2

TEST(DnsRecords, TypeAndResultTexts) {
  EXPECT_EQ(std_text(to_string(qtype{33})), "SRV");
  EXPECT_EQ(std_text(to_string(qtype{48})), "DNSKEY");
  EXPECT_EQ(std_text(to_string(qtype{99})), "!!!");
  EXPECT_EQ(std_text(to_string(result::timeout)), "Timeout");
  EXPECT_EQ(std_text(to_string(static_cast<result>(7))), "!!!");
}

TEST(DnsRecords, LifetimesExpireOnlyWithKnownTtl) {
  testing_support::virtual_clock clock;
  a::record zero;
  // A ttl of 0 is a case of its own: no time has passed, so strictly more than ttl would be 0 > 0
  // and false, yet the record counts as expired at once.
  zero.ttl = 0;
  zero.received.start();
  EXPECT_TRUE(zero.is_expired());
  a::record forever;
  forever.received.start();
  EXPECT_FALSE(forever.is_expired());
  // Without a set ttl this reports 0 although the record is not expired, so 0 seconds left does
  // not mean expired.
  EXPECT_EQ(forever.remaining_seconds(), 0);
  a::record counted;
  counted.ttl = 5000;
  counted.received.start();
  clock.advance(2500);
  EXPECT_EQ(counted.remaining_seconds(), 2);
  clock.advance(2500);
  EXPECT_FALSE(counted.is_expired());  // strictly more than ttl
  clock.advance(1);
  EXPECT_TRUE(counted.is_expired());
  EXPECT_EQ(counted.remaining_seconds(), 0);
}

struct ScanCase {
  const char* what;
  std::vector<message_builder::rr> answers;
  std::vector<u32> addresses;
  std::vector<std::string> names;
};

TEST(DnsRecords, SectionScanWalksBackwardsAndFollowsCnames) {
  const auto a = [](const char* owner, u32 address) {
    return message_builder::rr{owner, qtype::a, message_builder::ipv4(address)};
  };
  const auto cname = [](const char* owner, const char* target) {
    return message_builder::rr{owner, qtype::cname, message_builder::name(target)};
  };
  // In the second case the backward walk passes t's record before the CNAME makes t known, so that
  // record must be looked at again afterwards. In the third, Q matches q regardless of case and is
  // met first, so the CNAME no longer counts. In the fourth the CNAME is met first, the search
  // moves on to t, and q's own record is left out.
  const ScanCase cases[] = {
      {"two records come out reversed", {a("q", kFirst), a("q", kSecond)}, {kSecond, kFirst}, {"q"}},
      {"CNAME then the target's record", {cname("q", "t"), a("t", kFirst)}, {kFirst}, {"q", "t"}},
      {"CNAME then a record of q", {cname("q", "t"), a("Q", kFirst)}, {kFirst}, {"q"}},
      {"a record of q then a CNAME", {a("q", kFirst), cname("q", "t")}, {}, {"q", "t"}},
      {"a CNAME back to q is ignored", {cname("q", "q")}, {}, {"q"}},
      {"0.0.0.0 and 5 bytes are skipped",
       {a("q", 0), message_builder::rr{"q", qtype::a, {1, 2, 3, 4, 5}}},
       {},
       {"q"}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    message_builder built;
    built.question("q", qtype::a);
    for (const auto& rr : c.answers) built.answer(rr);
    const std::vector<u8> bytes = built.bytes();
    auto_ptr<message> m = parse(view(bytes));
    ASSERT_TRUE(m);
    array<string> names;
    names.push_back(string("q"));
    array<a::record> found;
    scan_section(*m, m->answers.ref(), names, found);
    std::vector<u32> addresses;
    for (const a::record& r : found) addresses.push_back(r.address);
    EXPECT_EQ(addresses, c.addresses);
    std::vector<std::string> listed;
    for (const string& n : names) listed.push_back(std_text(n));
    EXPECT_EQ(listed, c.names);
  }
}

TEST(DnsRecords, AaaaScanSkipsTheUnspecifiedAddress) {
  const std::vector<u8> bytes = message_builder()
                                    .question("q", qtype::aaaa)
                                    .answer({"q", qtype::aaaa, message_builder::ipv6("::")})
                                    .answer({"q", qtype::aaaa, message_builder::ipv6("2001:db8::35"), 60})
                                    .bytes();
  auto_ptr<message> m = parse(view(bytes));
  array<string> names;
  names.push_back(string("q"));
  array<aaaa::record> found;
  scan_section(*m, m->answers.ref(), names, found);
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0].address[0], 0x2001);
  EXPECT_EQ(found[0].address[7], 0x35);
  // The 60 seconds of the message are stored as 60000 ms.
  EXPECT_EQ(found[0].ttl, 60000);
}

TEST(DnsRecords, AnswerOrders) {
  array<naptr::record> naptrs;
  for (auto [order, preference] : {std::pair<u16, u16>{20, 10}, {10, 50}, {10, 10}}) {
    naptr::record& r = naptrs.emplace_back();
    r.order = order;
    r.preference = preference;
  }
  sort_answer(naptrs);
  EXPECT_EQ(naptrs[0].order * 100 + naptrs[0].preference, 1010);
  EXPECT_EQ(naptrs[1].order * 100 + naptrs[1].preference, 1050);
  EXPECT_EQ(naptrs[2].order * 100 + naptrs[2].preference, 2010);

  array<srv::record> srvs;
  for (auto [priority, weight] : {std::pair<u16, u16>{1, 10}, {0, 5}, {1, 60}}) {
    srv::record& r = srvs.emplace_back();
    r.priority = priority;
    r.weight = weight;
  }
  // Lower priority goes first, then the heavier weight: 0/5 packs to 5, 1/60 to 160, 1/10 to 110.
  sort_answer(srvs);
  EXPECT_EQ(srvs[0].priority * 100 + srvs[0].weight, 5);
  EXPECT_EQ(srvs[1].priority * 100 + srvs[1].weight, 160);
  EXPECT_EQ(srvs[2].priority * 100 + srvs[2].weight, 110);
}

TEST(DnsRecords, WeightedOrderLeavesZeroWeightsInPlace) {
  array<srv::record> srvs;
  for (u16 weight : {5, 0, 0}) srvs.emplace_back().weight = weight;
  srvs[1].target = "second";
  // The last argument is the sum of the weights in the run from index 0 up to but not including 3,
  // here 5 + 0 + 0. The first record holds all of it and so stays first.
  weighted_order(srvs, 0, 3, 5);
  EXPECT_EQ(srvs[0].weight, 5);
  EXPECT_EQ(std_text(srvs[1].target), "second");
  // All zero: unchanged.
  weighted_order(srvs, 1, 3, 0);
  EXPECT_EQ(std_text(srvs[1].target), "second");
  // Every record of a run with weights is placed exactly once.
  array<srv::record> run;
  for (u16 weight : {10, 20, 30, 40}) run.emplace_back().weight = weight;
  weighted_order(run, 0, 4, 100);
  u32 sum = 0;
  // Squares notice a lost record that a plain sum would miss: 20, 20, 30, 30 also adds up to 100,
  // but its squares give 2600, not 3000. The order itself is left open.
  for (const srv::record& r : run) sum += r.weight * r.weight;
  EXPECT_EQ(sum, 100u + 400u + 900u + 1600u);
}

TEST(DnsRecords, NaptrServicesField) {
  struct Case {
    const char* services;
    bool ok;
    const char* protocol;
    i32 resolution_services;
  };
  // Neither the protocol nor a service may start with a digit, so 1SIP and 2DU are refused, as is
  // a plus with nothing behind it. A missing protocol or an entirely empty field is accepted.
  const Case cases[] = {
      {"SIP+D2U", true, "SIP", 1}, {"+D2T", true, "", 1},      {"SIPS+D2T+E2U", true, "SIPS", 2},
      {"SIP+", false, "", 0},      {"SIP+2DU", false, "", 0},  {"1SIP+D2U", false, "", 0},
      {"", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.services);
    naptr::record r;
    ASSERT_EQ(parse_naptr_services(r, string_const_ref(c.services)), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(std_text(r.protocol), c.protocol);
    EXPECT_EQ(r.resolution_services.size(), c.resolution_services);
  }
}

TEST(DnsRecords, DumpTables) {
  testing_support::virtual_clock clock;
  // The cast supplies the record type, which a bare nullptr could not.
  EXPECT_EQ(std_text(dump_records(static_cast<const array<a::record>*>(nullptr))), "nullptr");
  array<a::record> as;
  a::record& r = as.emplace_back();
  r.address = kFirst;
  r.ttl = 2500;
  r.received.start();
  EXPECT_EQ(std_text(dump_records(&as)), "TTL     IPv4\n2       192.0.2.1");
  array<srv::record> srvs;
  srv::record& s = srvs.emplace_back();
  s.priority = 10;
  s.weight = 60;
  s.target = "sip.example.com";
  s.port = 5060;
  s.ttl = -1;
  a::record& address = s.a_records.emplace_back();
  address.address = kSecond;
  // A ttl of -1 shows as 0, and the target's address gets a row of its own below the SRV record.
  EXPECT_EQ(std_text(dump_records(&srvs)),
            "TTL         P      W  Host:Port\n0          10     60  sip.example.com:5060\n0                     192.0.2.2");
}

}  // namespace
}  // namespace orv::network::dns
