/*
 * Tests the part of interface detection that works on plain records: kind names and parsing,
 * printing, lookup by address, choice of bind addresses, filtering by kind and the default
 * interface. The records come from record() instead of the system, and texts() and names() reduce
 * results to strings that can be compared in order. Where a detector is needed, fake_detector
 * supplies a fixed list and a fixed local address to the logic inherited from
 * interface_detector_base.
 */
#include "orv_net_interface_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;
using kind = interface_kind;

constexpr u32 kUp = interface_flags::up;
constexpr u32 kLoop = interface_flags::loopback;
constexpr u32 kMulticast = interface_flags::multicast;

// The prefix defaults to 24 for IPv6 too, so a test that looks at the prefix of such a record
// passes its own. underlying_kind is left at its default and is set afterwards where it matters.
interface_info record(const char* name, const char* ip, kind k, u32 flags, i32 prefix = 24) {
  interface_info r;
  r.name = name;
  r.address = address::parse(ip, 0);
  r.prefix_length = prefix;
  r.kind = k;
  r.flags = flags;
  return r;
}

std::vector<std::string> texts(const array<address>& addresses) {
  std::vector<std::string> result;
  for (const address& a : addresses) result.push_back(std_text(a.format()));
  return result;
}

std::vector<std::string> names(const array<interface_info>& records) {
  std::vector<std::string> result;
  for (const interface_info& r : records) result.push_back(std_text(r.name));
  return result;
}

// A detector over a fixed list that counts what it is asked.
class fake_detector final : public interface_detector_base {
 public:
  // Handed out as it is, records that are down included, so leaving those out is up to the base
  // class.
  array<interface_info> interfaces;
  address local;
  int local_asked = 0;

  void do_get_all_interfaces(array<interface_info>& out) override { out = interfaces; }
  // The peer is ignored; the counter lets a test prove that the question was not asked at all.
  address get_local_address(const address&) override {
    ++local_asked;
    return local;
  }
  // Notifications play no part in these tests, so this and the following overrides are empty stubs
  // that make the class concrete.
  bool is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void set_network_parameters_changed_message(auto_ptr<message>&&) override {}
  void cancel_network_parameters_changed_message() override {}
};

TEST(InterfaceKind, NamesKeysAndParsing) {
  struct Case {
    u32 value;
    const char* name;
    const char* key;
  };
  // The value 9 lies outside the enumeration: its name becomes "!!!", while its key falls back to
  // "unspecified".
  const Case cases[] = {{0, "Unspecified", "unspecified"}, {1, "Loopback", "loopback"}, {2, "Wi-Fi", "wifi"},
                        {3, "Access Point", "ap"},         {4, "Cellular", "cellular"}, {5, "Cable", "cable"},
                        {6, "VPN", "vpn"},                 {7, "Tunnel", "tunnel"},     {9, "!!!", "unspecified"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(std_text(interface_kind_name(static_cast<kind>(c.value))), c.name);
    EXPECT_EQ(std_text(interface_kind_key(static_cast<kind>(c.value))), c.key);
  }
  kind parsed = kind::unspecified;
  // Parsing takes keys and ignores case, so "AP" matches the key "ap".
  EXPECT_TRUE(parse_interface_kind("AP", parsed));
  EXPECT_EQ(parsed, kind::access_point);
  EXPECT_TRUE(parse_interface_kind("Cellular", parsed));
  EXPECT_EQ(parsed, kind::cellular);
  // "Wi-Fi" is a display name, and the key is "wifi". A refused text must leave the output
  // untouched, so it still holds cellular from the last success.
  for (const char* refused : {"Wi-Fi", "auto", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_interface_kind(refused, parsed));
    EXPECT_EQ(parsed, kind::cellular);
  }
}

TEST(InterfaceInfo, PrintsRecordLines) {
  interface_info vpn = record("tun0", "2001:db8::5", kind::vpn, kUp | interface_flags::point_to_point, 64);
  vpn.underlying_kind = kind::wifi;
  array<interface_info> records{record("eth0", "192.0.2.7", kind::cable, kUp | kMulticast), vpn,
                                record("down", "198.51.100.1", kind::wifi, 0, 16)};
  string out;
  format_interfaces(records, out);
  // The second kind in each line is the underlying one. IPv6 is written out in full with capitals,
  // so 2001:db8::5 becomes 2001:DB8:0:0:0:0:0:5, and a record without flags keeps the space before
  // the closing bracket.
  EXPECT_EQ(std_text(out),
            "eth0 (192.0.2.7/24 Cable Unspecified up,multicast)\n"
            "tun0 (2001:DB8:0:0:0:0:0:5/64 VPN Wi-Fi up,point-to-point)\n"
            "down (198.51.100.1/16 Wi-Fi Unspecified )\n");
  EXPECT_EQ(std_text(records[0].format_brief()), "eth0 [192.0.2.7]");
  string nothing;
  EXPECT_EQ(std_text(format_interfaces(array<interface_info>(), nothing)), "");
}

TEST(InterfaceInfo, FindsTheFirstRecordHoldingAnAddress) {
  const array<interface_info> records{record("a", "192.0.2.1", kind::cable, kUp),
                                      record("b", "2001:db8::1", kind::wifi, kUp),
                                      record("c", "192.0.2.1", kind::wifi, kUp)};
  // Records a and c hold the same address and the earlier one wins. The result points into the
  // array itself, so it is valid only as long as the array is.
  EXPECT_EQ(find_interface_by_address(records, address::parse("192.0.2.1", 0)), &records[0]);
  EXPECT_EQ(find_interface_by_address(records, address::parse("2001:db8::1", 0)), &records[1]);
  EXPECT_EQ(find_interface_by_address(records, address::parse("192.0.2.9", 0)), nullptr);
  // An unspecified address matches no record.
  EXPECT_EQ(find_interface_by_address(records, address()), nullptr);
}

class BindAddressTest : public ::testing::Test {
 protected:
  // Wi-Fi and cellular each have a usable address in both families. The other Wi-Fi records must
  // be left out for a reason besides their kind; lo is marked as Wi-Fi on purpose, so that
  // filtering by kind alone would let it through.
  const array<interface_info> interfaces_{
      record("wlan0", "192.0.2.10", kind::wifi, kUp),
      record("wwan0", "198.51.100.20", kind::cellular, kUp),
      record("wlan0", "2001:db8::10", kind::wifi, kUp),
      record("wwan0", "2001:db8:1::20", kind::cellular, kUp),
      record("wlan1", "203.0.113.30", kind::wifi, 0),                   // down
      record("wlan0", "169.254.7.7", kind::wifi, kUp),                   // link-local
      record("wlan0", "fe80::10", kind::wifi, kUp),                      // link-local
      record("lo", "127.0.0.1", kind::wifi, kUp | kLoop),                // loopback address
      record("eth0", "203.0.113.40", kind::cable, kUp),
  };
};

TEST_F(BindAddressTest, AnyLocalAddressExpandsToTheAllowedKindsInOrder) {
  // Cellular is listed first, so its addresses lead although wlan0 comes first in the records.
  // Within one kind the order of the records is kept.
  const array<kind> allowed{kind::cellular, kind::wifi};
  array<address> out;
  address bind;
  // Only the port is set: the address part stays unspecified, which asks for expansion, and each
  // result takes over port 5060.
  bind.port = 5060;
  ASSERT_TRUE(select_bind_addresses(allowed, out, bind, address(), interfaces_));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"198.51.100.20:5060", "[2001:DB8:1:0:0:0:0:20]:5060",
                                                  "192.0.2.10:5060", "[2001:DB8:0:0:0:0:0:10]:5060"}));
  // A remote IPv4 address skips IPv6 records, and the other way round.
  ASSERT_TRUE(select_bind_addresses(allowed, out, bind, address::parse("192.0.2.99", 0), interfaces_));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"198.51.100.20:5060", "192.0.2.10:5060"}));
  ASSERT_TRUE(select_bind_addresses(allowed, out, bind, address::parse("2001:db8::99", 0), interfaces_));
  EXPECT_EQ(out.size(), 2);
  EXPECT_FALSE(select_bind_addresses(array<kind>{kind::vpn}, out, bind, address(), interfaces_));
  // The output held two addresses from the call before, so a failed selection has to clear it.
  EXPECT_TRUE(out.empty());
}

TEST_F(BindAddressTest, GivenLocalAddressMustBelongToAnAllowedKind) {
  array<address> out;
  const address cable = address::parse("203.0.113.40:5060", 0);
  // The address exists on eth0, but cable is not among the allowed kinds.
  EXPECT_FALSE(select_bind_addresses(array<kind>{kind::wifi}, out, cable, address(), interfaces_));
  EXPECT_TRUE(out.empty());
  // The records carry no port, so the match goes by the address alone, and the result keeps the
  // port that was asked for.
  ASSERT_TRUE(select_bind_addresses(array<kind>{kind::wifi, kind::cable}, out, cable, address(), interfaces_));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"203.0.113.40:5060"}));
  ASSERT_TRUE(select_bind_addresses(array<kind>{kind::wifi}, out, address::parse("[2001:db8::10]", 0), address(),
                                    interfaces_));
  // No record holds this address, so it has no kind that could be allowed.
  EXPECT_FALSE(
      select_bind_addresses(array<kind>{kind::wifi}, out, address::parse("192.0.2.77", 0), address(), interfaces_));
}

TEST_F(BindAddressTest, NoKindsMeansTheBindAddressWithoutAskingTheDetector) {
  fake_detector detector;  // knows no interface
  array<address> out;
  const address bind = address::parse("192.0.2.250:5062", 0);
  // With an empty list of kinds the bind address is returned unchanged, even though no interface
  // holds it.
  ASSERT_TRUE(select_bind_addresses(array<kind>(), out, bind, address(), detector));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"192.0.2.250:5062"}));
  detector.interfaces = interfaces_;
  // Once a kind is given, the detector's list is used, and the unspecified bind address expands to
  // the one cable record.
  ASSERT_TRUE(select_bind_addresses(array<kind>{kind::cable}, out, address(), address(), detector));
  EXPECT_EQ(texts(out), (std::vector<std::string>{"203.0.113.40"}));
}

TEST(FilterInterfaces, VpnCountsAsTheKindItsPhysicalInterfacesShare) {
  const interface_info vpn = record("tun0", "198.51.100.99", kind::vpn, kUp);
  const interface_info loopback = record("lo", "127.0.0.1", kind::loopback, kUp | kLoop);
  struct Case {
    const char* what;
    std::vector<interface_info> physical;
    array<kind> allowed;
    std::vector<std::string> kept;
  };
  // A VPN needs its own kind allowed and, if the physical interfaces share one kind, that kind as
  // well. In "all cable" tun0 goes because cable is not allowed, which also shows that lo does not
  // count as physical. In "mixed" there is no shared kind, so allowing VPN is enough. An empty
  // list of kinds keeps nothing here, unlike in select_bind_addresses.
  const Case cases[] = {
      {"all Wi-Fi", {record("wlan0", "192.0.2.1", kind::wifi, kUp)}, {kind::vpn, kind::wifi}, {"tun0", "wlan0"}},
      {"all cable", {record("eth0", "192.0.2.1", kind::cable, kUp)}, {kind::vpn, kind::wifi}, {}},
      {"mixed",
       {record("wlan0", "192.0.2.1", kind::wifi, kUp), record("eth0", "192.0.2.2", kind::cable, kUp)},
       {kind::vpn, kind::wifi},
       {"tun0", "wlan0"}},
      {"VPN not allowed", {record("wlan0", "192.0.2.1", kind::wifi, kUp)}, {kind::wifi}, {"wlan0"}},
      {"nothing allowed", {record("wlan0", "192.0.2.1", kind::wifi, kUp)}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    array<interface_info> records;
    for (const interface_info& r : c.physical) records.push_back(r);
    // The VPN is added after the physical records, so its first place in the expected names comes
    // from the order of the allowed kinds.
    records.push_back(vpn);
    records.push_back(loopback);
    filter_interfaces_by_kind(c.allowed, records, address());
    EXPECT_EQ(names(records), c.kept);
  }
}

TEST(FilterInterfaces, OrdersByPreferenceAndKeepsTheHintsFamily) {
  array<interface_info> records{
      record("eth0", "192.0.2.1", kind::cable, kUp), record("wlan0", "192.0.2.2", kind::wifi, kUp),
      record("wwan0", "192.0.2.3", kind::cellular, kUp), record("wlan0", "2001:db8::2", kind::wifi, kUp),
      record("eth1", "192.0.2.4", kind::cable, kUp)};
  // The IPv4 hint drops wlan0's IPv6 record, and the missing kind drops wwan0, so three of the
  // five records remain.
  filter_interfaces_by_kind(array<kind>{kind::wifi, kind::cable}, records, address::parse("203.0.113.1", 0));
  ASSERT_EQ(records.size(), 3);
  EXPECT_EQ(std_text(records[0].name), "wlan0");
  // For the two cable records just the kind is checked; their order among themselves is left open.
  EXPECT_EQ(records[1].kind, kind::cable);
  EXPECT_EQ(records[2].kind, kind::cable);
}

TEST(DefaultInterface, IsTheActiveRecordOfTheLocalAddress) {
  fake_detector detector;
  detector.local = address::parse("192.0.2.10", 0);
  EXPECT_FALSE(detector.get_default_interface(address()).has_value());
  EXPECT_EQ(detector.local_asked, 0);  // nothing up: not asked

  interface_info vpn = record("tun0", "192.0.2.10", kind::vpn, kUp);
  vpn.underlying_kind = kind::cellular;
  // Both records hold the local address and the one that is down comes first, so finding tun0
  // shows that inactive records are skipped before the match.
  detector.interfaces = array<interface_info>{record("down", "192.0.2.10", kind::wifi, 0), vpn};
  const optional<interface_info> found = detector.get_default_interface(address());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(std_text(found->name), "tun0");
  ASSERT_TRUE(detector.get_default_interface_kind(address()).has_value());
  // For a VPN the underlying kind is reported in place of the VPN kind itself.
  EXPECT_EQ(*detector.get_default_interface_kind(address()), kind::cellular);
  detector.local = address::parse("192.0.2.99", 0);
  // The system names a local address that no record holds, so there is no kind to give.
  EXPECT_FALSE(detector.get_default_interface_kind(address()).has_value());
}

}  // namespace
}  // namespace orv::network
