#include "orv_net_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

std::string groups_text(const ipv6_groups& groups) {
  return std_text(ipv6_to_text(groups).ref());
}

struct parse_case {
  const char* text;
  u16 default_port;
  const char* host_name;  // expected fields
  u32 ipv4;
  const char* ipv6;  // printed form, "" for none
  u16 port;
};

constexpr parse_case kParseCases[] = {
    {"10.0.0.1:5060", 80, "", 0x0A000001, "", 5060},
    {"10.0.0.1", 80, "", 0x0A000001, "", 80},
    {"10.0.0.1:0", 80, "", 0x0A000001, "", 80},
    {"10.0.0.1:65536", 80, "", 0x0A000001, "", 80},
    {"[::1]:5061", 5060, "", 0, "0:0:0:0:0:0:0:1", 5061},
    {"[::1]", 5060, "", 0, "0:0:0:0:0:0:0:1", 5060},
    {"::1", 5060, "", 0, "0:0:0:0:0:0:0:1", 5060},
    {"[1.2.3.4]:9", 1, "", 0x01020304, "", 9},
    {"host:abc", 5060, "host", 0, "", 5060},
    {"host:", 5060, "host", 0, "", 5060},
    {"[host]:7", 5060, "host", 0, "", 7},
    {"a:b:c", 5060, "a:b:c", 0, "", 5060},
    {"Pbx.Example.COM:5061", 5060, "Pbx.Example.COM", 0, "", 5061},
    // Zones are no IPv6 text here: the whole text stays a host name.
    {"fe80::1%eth0", 5060, "fe80::1%eth0", 0, "", 5060},
    {"[fe80::1%25eth0]:5062", 5060, "fe80::1%25eth0", 0, "", 5062},
    {"256.0.0.1", 1, "256.0.0.1", 0, "", 1},
    {"1.2.3.4.", 1, "1.2.3.4.", 0, "", 1},
    {"+1.2.3.4", 1, "+1.2.3.4", 0, "", 1},
    {":5060", 1, ":5060", 0, "", 1},
    {"", 1, "", 0, "", 1},
};

TEST(NetworkAddress, ParsesEveryTextForm) {
  for (const parse_case& c : kParseCases) {
    SCOPED_TRACE(c.text);
    const address a = address::parse(c.text, c.default_port);
    EXPECT_EQ(std_text(a.host_name.ref()), c.host_name);
    EXPECT_EQ(a.ipv4, c.ipv4);
    EXPECT_EQ(a.has_ipv6() ? groups_text(a.ipv6) : "", c.ipv6);
    EXPECT_EQ(a.port, c.port);
    EXPECT_TRUE(a.certificate_name.empty());
  }
}

struct ipv4_case {
  const char* text;
  bool valid;
  u32 value;
};

constexpr ipv4_case kIpv4Cases[] = {
    {"192.0.2.1", true, 0xC0000201},  {"127.1", true, 0x7F000001},   {"0x7f.1", true, 0x7F000001},
    {"010.0.0.1", true, 0x08000001},  {"1.2.3", true, 0x01020003},    {"1.65535.7", false, 0},
    {"1.2.65535", true, 0x0102FFFF},  {"1.16777215", true, 0x01FFFFFF}, {"1.16777216", false, 0},
    {"4294967295", true, 0xFFFFFFFF}, {"4294967296", false, 0},       {"0xffffffff", true, 0xFFFFFFFF},
    {"256.0.0.1", false, 0},          {"1.2.3.4.", false, 0},         {"1..3.4", false, 0},
    {"1.2.3.4.5", false, 0},          {"08", false, 0},               {"0x", false, 0},
    {"", false, 0},                   {"+1.2.3.4", false, 0},         {"1.2.3.-4", false, 0},
    {"1.2.3.4 ", false, 0},           {"0", true, 0},
};

// The classic reader, glibc's inet_aton, is the oracle for the lenient forms.
TEST(NetworkAddress, ReadsIpv4LikeInetAton) {
  for (const ipv4_case& c : kIpv4Cases) {
    SCOPED_TRACE(c.text);
    u32 value = 0xDEADBEEF;
    EXPECT_EQ(parse_ipv4(c.text, value), c.valid);
    EXPECT_EQ(value, c.valid ? c.value : 0xDEADBEEF);
    // inet_aton accepts trailing blanks; every other verdict must agree.
    if (std::string(c.text).find(' ') == std::string::npos) {
      in_addr oracle{};
      const bool accepted = inet_aton(c.text, &oracle) != 0;
      EXPECT_EQ(accepted, c.valid);
      if (accepted) {
        EXPECT_EQ(ntohl(oracle.s_addr), c.value);
      }
    }
  }
}

struct ipv6_case {
  const char* text;
  const char* printed;  // nullptr: invalid
};

constexpr ipv6_case kIpv6Cases[] = {
    {"::", "0:0:0:0:0:0:0:0"},
    {"::1", "0:0:0:0:0:0:0:1"},
    {"1::", "1:0:0:0:0:0:0:0"},
    {"2001:DB8::1", "2001:DB8:0:0:0:0:0:1"},
    {"2001:db8:0:0:0:0:2:1", "2001:DB8:0:0:0:0:2:1"},
    {"64:ff9b::c000:aa", "64:FF9B:0:0:0:0:C000:AA"},
    {"::ffff:192.0.2.1", "0:0:0:0:0:FFFF:C000:201"},
    {"::192.0.2.1", "0:0:0:0:0:0:C000:201"},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    {"fe80::1%eth0", nullptr},
    {"1::2::3", nullptr},
    {"1:2:3:4:5:6:7:8:9", nullptr},
    {"1:2:3:4:5:6:7::8", nullptr},
    {"1:2:3:4:5:6:7", nullptr},
    {":1::", nullptr},
    {"1::2:", nullptr},
    {":::", nullptr},
    {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
    {"::1.2.3", nullptr},
    {"::1.2.3.4.5", nullptr},
    {"::256.1.1.1", nullptr},
    {"::1.2.3.4:5", nullptr},
    {"1.2.3.4", nullptr},
    {"10000::", nullptr},
    {"g::", nullptr},
    {"::+1", nullptr},
    {":", nullptr},
};

TEST(NetworkAddress, ReadsIpv6TextOfRfc4291) {
  for (const ipv6_case& c : kIpv6Cases) {
    SCOPED_TRACE(c.text);
    ipv6_groups groups = {7, 7, 7, 7, 7, 7, 7, 7};
    const bool valid = parse_ipv6(c.text, groups);
    EXPECT_EQ(valid, c.printed != nullptr);
    EXPECT_EQ(groups_text(groups), valid ? c.printed : "7:7:7:7:7:7:7:7");
    u8 oracle[16];
    EXPECT_EQ(inet_pton(AF_INET6, c.text, oracle) == 1, valid);
  }
}

TEST(NetworkAddress, NumberParsersReadWholeDecimalTexts) {
  struct number_case {
    const char* text;
    bool uint16, port, uint32;
  };
  constexpr number_case kCases[] = {
      {"0", true, false, true},         {"1", true, true, true},      {"65535", true, true, true},
      {"65536", false, false, true},    {"4294967295", false, false, true},
      {"4294967296", false, false, false}, {"5060x", false, false, false}, {"", false, false, false},
      {"0x10", false, false, false},
  };
  for (const number_case& c : kCases) {
    SCOPED_TRACE(c.text);
    u16 small;
    u32 large;
    EXPECT_EQ(parse_uint16(c.text, small), c.uint16);
    EXPECT_EQ(parse_port(c.text, small), c.port);
    EXPECT_EQ(parse_uint32(c.text, large), c.uint32);
  }
}

TEST(NetworkAddress, PrintsLogAndHostForms) {
  address named = address::parse("pbx:5060", 0);
  named.ipv4 = 0xC0000207;
  const address v6 = address::parse("[2001:db8::1]:443", 0);
  const address port_only = address::parse("", 5060);
  const address empty;

  EXPECT_EQ(std_text(named.format()), "pbx/192.0.2.7:5060");
  EXPECT_EQ(std_text(v6.format()), "[2001:DB8:0:0:0:0:0:1]:443");
  EXPECT_EQ(std_text(empty.format()), "(unspecified)");
  EXPECT_EQ(std_text(port_only.format()), "(unspecified):5060");

  string out;
  EXPECT_EQ(std_text(v6.format_host_port(out)), "[2001:DB8:0:0:0:0:0:1]:443");
  out = string();
  EXPECT_EQ(std_text(empty.format_host(out)), "0.0.0.0");
  out = string();
  EXPECT_EQ(std_text(named.format_host_port(out)), "pbx:5060");

  EXPECT_EQ(std_text(named.host_text("none")), "pbx");
  EXPECT_EQ(std_text(named.ip_text("none")), "192.0.2.7");
  EXPECT_EQ(std_text(v6.ip_text()), "2001:DB8:0:0:0:0:0:1");
  EXPECT_EQ(std_text(v6.bracketed_ip_text()), "[2001:DB8:0:0:0:0:0:1]");
  EXPECT_EQ(std_text(empty.host_text("none")), "none");
  EXPECT_EQ(std_text(ipv4_to_text(0xFFFFFFFF).ref()), "255.255.255.255");
  EXPECT_EQ(std_text(ipv4_to_text(0).ref()), "0.0.0.0");
  const ipv6_groups widest = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  EXPECT_EQ(ipv6_to_text(widest).size(), 39);
}

TEST(NetworkAddress, ComparesEveryFieldAndOrdersIpv6ByGroup) {
  const address base = address::parse("[2001:db8::1]:5060", 0);
  address other = base;
  EXPECT_TRUE(other == base);
  other.certificate_name = "example.com";
  EXPECT_FALSE(other == base);
  other = base;
  other.port = 5061;
  EXPECT_FALSE(other == base);
  EXPECT_FALSE(address::parse("Host", 1) == address::parse("host", 1));

  ipv6_groups low = {0x8000, 0, 0, 0, 0, 0, 0, 0};
  ipv6_groups high = {0x8000, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(compare_ipv6(low, high), -1);
  EXPECT_EQ(compare_ipv6(high, low), 1);
  EXPECT_EQ(compare_ipv6(low, low), 0);
  ipv6_groups sign = {0xFFFF, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(compare_ipv6(low, sign), -1);  // unsigned groups
}

TEST(NetworkAddress, RecognisesMappedAndNat64Forms) {
  ipv6_groups groups;
  make_ipv4_mapped(0xC0000201, groups);
  EXPECT_EQ(groups_text(groups), "0:0:0:0:0:FFFF:C000:201");
  u32 embedded = 0;
  EXPECT_TRUE(is_ipv4_mapped(groups, embedded));
  EXPECT_EQ(embedded, 0xC0000201u);
  EXPECT_FALSE(is_well_known_nat64(groups, embedded));

  ASSERT_TRUE(parse_ipv6("64:ff9b::c000:aa", groups));
  EXPECT_TRUE(is_well_known_nat64(groups, embedded));
  EXPECT_EQ(embedded, 0xC00000AAu);
  EXPECT_FALSE(is_ipv4_mapped(groups, embedded));

  EXPECT_TRUE(is_multicast(address::parse("239.1.2.3", 0)));
  EXPECT_TRUE(is_multicast(address::parse("ff02::1", 0)));
  EXPECT_FALSE(is_multicast(address::parse("223.255.255.255", 0)));
  EXPECT_FALSE(is_multicast(address::parse("fe80::1", 0)));
}

// RFC 6052 section 2.4: 192.0.2.33 embedded under each prefix length.
struct synthesis_case {
  const char* prefix;
  u32 length;
  const char* synthesized;
};

constexpr synthesis_case kRfc6052Examples[] = {
    {"2001:db8::", 32, "2001:db8:c000:221::"},
    {"2001:db8:100::", 40, "2001:db8:1c0:2:21::"},
    {"2001:db8:122::", 48, "2001:db8:122:c000:2:2100::"},
    {"2001:db8:122:300::", 56, "2001:db8:122:3c0:0:221::"},
    {"2001:db8:122:344::", 64, "2001:db8:122:344:c0:2:2100::"},
    {"2001:db8:122:344::", 96, "2001:db8:122:344::192.0.2.33"},
    {"64:ff9b::", 96, "64:ff9b::c000:221"},
};

nat64_translation_rule rule_of(const char* prefix, u32 length) {
  ipv6_groups groups;
  EXPECT_TRUE(parse_ipv6(prefix, groups)) << prefix;
  nat64_translation_rule rule;
  for (i32 g = 0; g < 8; ++g) rule.words[g] = groups[g];
  rule.prefix_length = length;
  return rule;
}

TEST(NetworkAddress, SynthesizesTheRfc6052Examples) {
  for (const synthesis_case& c : kRfc6052Examples) {
    SCOPED_TRACE(c.synthesized);
    ipv6_groups made;
    rule_of(c.prefix, c.length).synthesize_groups(0xC0000221, made);
    ipv6_groups expected;
    ASSERT_TRUE(parse_ipv6(c.synthesized, expected));
    EXPECT_EQ(groups_text(made), groups_text(expected));
  }
}

TEST(NetworkAddress, SynthesisKeepsTheUOctetAndIgnoresUnknownLengths) {
  nat64_translation_rule rule = rule_of("2001:db8:100:0:ab00::", 40);
  ipv6_groups made;
  rule.synthesize_groups(0xC0000221, made);
  EXPECT_EQ(groups_text(made), "2001:DB8:1C0:2:AB21:0:0:0");  // byte 8 (0xAB) stays
  rule.prefix_length = 33;
  rule.synthesize_groups(0xC0000221, made);
  EXPECT_EQ(groups_text(made), "2001:DB8:100:0:AB00:0:0:0");
  // Only the low 16 bits of each word are groups; the upper bits pass through.
  rule = rule_of("64:ff9b::", 96);
  rule.words[6] |= 0x12340000;
  EXPECT_EQ(nat64_translation_rule::synthesize(rule, 0xC0000221).words[6], 0x1234C000u);
}

struct discovery_case {
  const char* answer;
  u32 length;  // 0: no rule
  const char* rule;
  u32 well_known = 0xC00000AA;  // 192.0.0.170 or .171, as embedded in the answer
};

constexpr discovery_case kDiscoveryCases[] = {
    {"64:ff9b::c000:aa", 96, "64:FF9B:0:0:0:0:0:0/96"},
    {"64:ff9b::192.0.0.171", 96, "64:FF9B:0:0:0:0:0:0/96", 0xC00000AB},
    {"2001:db8:c000:aa::", 32, "2001:DB8:0:0:0:0:0:0/32"},
    {"2001:db8:1c0:0:aa::", 40, "2001:DB8:100:0:0:0:0:0/40"},
    {"2001:db8:122:c000:0:aa00::", 48, "2001:DB8:122:0:0:0:0:0/48"},
    {"2001:db8:122:3c0:0:aa::", 56, "2001:DB8:122:300:0:0:0:0/56"},
    {"2001:db8:122:344:c0:0:aa00::", 64, "2001:DB8:122:344:0:0:0:0/64"},
    // The u octet and suffix bits are kept as received.
    {"2001:db8:c000:aa:ff00::1", 32, "2001:DB8:0:0:FF00:0:0:1/32"},
    {"64:ff9b::c000:ac", 0, ""},
    {"2001:db8::1", 0, ""},
};

TEST(NetworkAddress, DiscoversNat64PrefixesOfRfc7050) {
  for (const discovery_case& c : kDiscoveryCases) {
    SCOPED_TRACE(c.answer);
    ipv6_groups answer;
    ASSERT_TRUE(parse_ipv6(c.answer, answer));
    nat64_translation_rule rule;
    rule.prefix_length = 7;
    ASSERT_EQ(nat64_translation_rule::discover(answer, rule), c.length != 0);
    if (c.length == 0) {
      EXPECT_EQ(rule.prefix_length, 7u);
      continue;
    }
    EXPECT_EQ(rule.prefix_length, c.length);
    string text;
    EXPECT_EQ(std_text(rule.format(text)), c.rule);
    // Synthesizing the well-known address under the found rule gives the answer back.
    ipv6_groups again;
    rule.synthesize_groups(c.well_known, again);
    EXPECT_EQ(groups_text(again), groups_text(answer));
  }
}

TEST(NetworkAddress, IncidentAttributeCarriesTheLogForm) {
  message_loop loop;
  testing_support::incident_log log;
  if (auto report = incident::debug(ORV_HERE)) {
    report.append_message("test\naddress");
    incident::set_address_attribute(report, "Remote Address", address::parse("[::1]:5060", 0));
    incident::set_address_attribute(report, "Local Address", address());
  }
  log.deliver();
  const auto entries = log.with_message("address");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*entries[0], "Remote Address"), "[0:0:0:0:0:0:0:1]:5060");
  EXPECT_EQ(testing_support::incident_log::attribute(*entries[0], "Local Address"), "(unspecified)");
}

}  // namespace
}  // namespace orv::network
