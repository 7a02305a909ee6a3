/*
 * Checks how links are classified and what the detector reports, first against a fake sysfs tree
 * and then against real kernel links inside a network namespace. The namespace tests hand a
 * command list and a lambda to run_in_network_namespace; a non-empty string coming back says the
 * body could not run, and it goes to ORV_SKIP_OR_FAIL. Inside the lambda the message loop is built
 * before the detector and so is destroyed after it. The notification test runs on two times: real
 * time while kernel reports arrive, and a virtual clock for the settle delay.
 */
#include "orv_net_interface_detector_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_clock.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_network_namespace.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

// One device of a fake sysfs tree.
struct fake_device {
  const char* name;
  const char* type;     // hardware type number, or null for none
  const char* devtype;  // DEVTYPE of the uevent, or null
  bool wireless;
  bool tun;
  interface_kind expected;
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before anything reads it.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(InterfaceClassifier, ClassifiesDevicesOfAFakeSysfs) {
  // Several rows share hardware type 1 and differ in one other marker, which then decides: eth0
  // has none and is cable, wlan0 has a wireless directory, rmnet0 a DEVTYPE and tap0 a tun_flags
  // file. A bridge DEVTYPE leaves br0 cable.
  const fake_device devices[] = {
      {"lo", "772", nullptr, false, false, interface_kind::loopback},
      {"eth0", "1", nullptr, false, false, interface_kind::cable},
      {"br0", "1", "bridge", false, false, interface_kind::cable},
      {"wlan0", "1", nullptr, true, false, interface_kind::wifi},
      {"wlp2s0", "1", "wlan", false, false, interface_kind::wifi},
      {"wwan0", "519", nullptr, false, false, interface_kind::cellular},
      {"rmnet0", "1", "wwan", false, false, interface_kind::cellular},
      {"ppp0", "512", nullptr, false, false, interface_kind::vpn},
      {"tun0", "65534", nullptr, false, true, interface_kind::vpn},
      {"tap0", "1", nullptr, false, true, interface_kind::vpn},
      {"wg0", "65534", "wireguard", false, false, interface_kind::vpn},
      {"gre1", "778", nullptr, false, false, interface_kind::tunnel},
      {"sit1", "776", nullptr, false, false, interface_kind::tunnel},
      {"ip6tnl1", "769", nullptr, false, false, interface_kind::tunnel},
      {"ipip1", "768", nullptr, false, false, interface_kind::tunnel},
      {"can0", "280", nullptr, false, false, interface_kind::unspecified},
      {"odd", nullptr, nullptr, false, false, interface_kind::unspecified},
  };
  testing_support::temp_folder root;
  const std::string net = root.path() + "/class/net";
  // ::mkdir below creates a single level, so the parents must exist first.
  ASSERT_EQ(std::system(("mkdir -p " + net).c_str()), 0);
  // Both loops walk the table in the same order, so counting from 1 twice pairs each device with
  // its own ifindex: lo gets 1, eth0 gets 2, odd gets 17.
  int index = 1;
  for (const fake_device& d : devices) {
    const std::string entry = net + "/" + d.name;
    ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
    write_text(entry + "/ifindex", std::to_string(index++) + "\n");
    // For "odd" the file is left out altogether. The device must still be found, with its kind
    // unspecified.
    if (d.type != nullptr) write_text(entry + "/type", std::string(d.type) + "\n");
    write_text(entry + "/uevent", std::string("INTERFACE=") + d.name + "\n" +
                                      (d.devtype != nullptr ? std::string("DEVTYPE=") + d.devtype + "\n" : ""));
    // An empty directory is enough, because its presence is the marker.
    if (d.wireless) {
      ASSERT_EQ(::mkdir((entry + "/wireless").c_str(), 0755), 0);
    }
    if (d.tun) write_text(entry + "/tun_flags", "0x1001\n");
  }
  index = 1;
  for (const fake_device& d : devices) {
    SCOPED_TRACE(d.name);
    const interfaces::link_facts facts = interfaces::read_link_facts(root.path().c_str(), d.name);
    EXPECT_TRUE(facts.found);
    // The macro evaluates its arguments once, so the increment is applied once per device.
    EXPECT_EQ(facts.index, index++);
    EXPECT_EQ(classify_link(facts), d.expected);
  }
  EXPECT_FALSE(interfaces::read_link_facts(root.path().c_str(), "missing").found);
  // This path leads back to the existing eth0 directory, so a plain lookup would succeed. Not
  // finding it shows that names with path parts are refused.
  EXPECT_FALSE(interfaces::read_link_facts(root.path().c_str(), "../net/eth0").found);
  EXPECT_FALSE(interfaces::read_link_facts(root.path().c_str(), "..").found);
}

// The namespace's links: loopback, a veth pair (Ethernet, so cable) and a
// tun device (a VPN) without a process behind it (so not operational).
const std::vector<std::string> kNamespaceLinks = {
    "ip link set lo up",
    "ip link add veth0 type veth peer name veth1",
    // Only the addresses the test gives.
    "ip link set veth0 addrgenmode none",
    "ip link set veth1 addrgenmode none",
    "ip addr add 192.0.2.1/24 dev veth0",
    "ip -6 addr add 2001:db8::1/64 dev veth0 nodad",
    "ip link set veth0 up",
    "ip link set veth1 up",
    "ip tuntap add tun0 mode tun",
    "ip addr add 198.51.100.2/24 dev tun0",
};

// An interface gives one line per address it holds, so the same name can appear more than once.
// The text is turned into a std::string because the buffer lives for a single iteration.
std::vector<std::string> lines_of(const array<interface_info>& records) {
  std::vector<std::string> lines;
  for (const interface_info& r : records) {
    string line;
    lines.push_back(std_text(r.format(line)));
  }
  return lines;
}

TEST(InterfaceDetector, ListsTheLinksOfANetworkNamespace) {
  const std::string missing = testing_support::run_in_network_namespace(kNamespaceLinks, [] {
    message_loop loop;
    interface_detector detector;
    array<interface_info> all;
    detector.do_get_all_interfaces(all);
    // veth1 is up but has no line: it was given no address, and addrgenmode none keeps the kernel
    // from adding a link-local one. The two lo addresses come from bringing lo up.
    EXPECT_EQ(lines_of(all), (std::vector<std::string>{
                                 "lo (127.0.0.1/8 Loopback Unspecified up,loopback)",
                                 "lo (0:0:0:0:0:0:0:1/128 Loopback Unspecified up,loopback)",
                                 "veth0 (192.0.2.1/24 Cable Unspecified up,multicast)",
                                 "veth0 (2001:DB8:0:0:0:0:0:1/64 Cable Unspecified up,multicast)",
                                 "tun0 (198.51.100.2/24 VPN Unspecified point-to-point,multicast)",
                             }));
    array<interface_info> active;
    detector.get_active_interfaces(active);
    // Of the five records, tun0 lacks the up flag, which leaves two for lo and two for veth0.
    EXPECT_EQ(active.size(), 4);

    // The carrier of the VPN: the link of the default route.
    ASSERT_EQ(std::system("ip route add default via 192.0.2.254 dev veth0 metric 100"), 0);
    detector.do_get_all_interfaces(all);
    // tun0 is the last record. Its own kind stays VPN, while the underlying kind follows veth0,
    // where the default route now leads.
    EXPECT_EQ(all.back().underlying_kind, interface_kind::cable);
  });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

TEST(InterfaceDetector, AsksTheSystemForTheLocalAddressTowardsAPeer) {
  const std::string missing = testing_support::run_in_network_namespace(kNamespaceLinks, [] {
    message_loop loop;
    testing_support::incident_log log;
    interface_detector detector;
    EXPECT_EQ(std_text(detector.get_local_address(address::parse("192.0.2.77:5060", 0)).format()), "192.0.2.1");
    EXPECT_EQ(std_text(detector.get_local_address(address::parse("127.0.0.1", 0)).format()), "127.0.0.1");
    // No route anywhere: both probes fail and the answer is empty.
    EXPECT_EQ(std_text(detector.get_local_address(address()).format()), "(unspecified)");
    log.deliver();
    // The log covers the whole test so far, so a count of two also shows that the two lookups
    // above failed no probe.
    EXPECT_EQ(log.with_message("\nFailed to connect UDP socket.").size(), 2u);
    EXPECT_FALSE(detector.get_default_interface_kind(address()).has_value());

    ASSERT_EQ(std::system("ip route add default via 192.0.2.254 dev veth0"), 0);
    // The same question as before the route was added now has an answer, and veth0's record turns
    // that address into a kind.
    EXPECT_EQ(std_text(detector.get_local_address(address()).format()), "192.0.2.1");
    ASSERT_TRUE(detector.get_default_interface_kind(address()).has_value());
    EXPECT_EQ(*detector.get_default_interface_kind(address()), interface_kind::cable);
  });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

// Runs a command of the test, then lets the loop take what the watch thread
// posted (real time), without moving the virtual clock.
void change_network(const char* command) {
  // A failed ASSERT returns from this helper alone; the calling test carries on.
  ASSERT_EQ(std::system(command), 0) << command;
}
// A pending deadline in the loop is the sign that a report arrived and the settle wait began. The
// deadline's value is not used, and the result is false if none appears within the limit.
bool settle_wait_started() {
  return message_loop::run_until(
      [] {
        i64 due;
        return message_loop::next_deadline(due);
      },
      10000);
}

TEST(InterfaceDetector, AnnouncesABurstOfChangesOnceAfterItSettled) {
  const std::string missing = testing_support::run_in_network_namespace(kNamespaceLinks, [] {
    message_loop loop;
    testing_support::virtual_clock clock;
    testing_support::incident_log log;
    interface_detector detector;
    int announced = 0;
    // Posting uses up the message, so a test has to arm again before it can expect another
    // announcement.
    const auto arm = [&] {
      detector.set_network_parameters_changed_message(make_fun_message(ORV_HERE, [&] { ++announced; }));
    };
    detector.do_enable_notify_network_parameters_changed(true);
    ASSERT_TRUE(detector.is_notify_network_parameters_changed_enabled());
    arm();

    // Two addresses and a route in one shell command make three changes that must end in a single
    // announcement.
    change_network("ip addr add 192.0.2.10/24 dev veth0 && ip addr add 192.0.2.11/24 dev veth0 && "
                   "ip route add 203.0.113.0/24 via 192.0.2.254");
    ASSERT_TRUE(settle_wait_started());
    message_loop::pump_for(300);  // the rest of the burst's reports
    // Virtual time has stood still since the burst, so the wait ends exactly kSettleMs from here:
    // one tick earlier nothing may be announced, and the next tick announces.
    clock.run_for(interface_detector::kSettleMs - 1);
    EXPECT_EQ(announced, 0);
    clock.run_for(1);
    EXPECT_EQ(announced, 1);
    clock.run_for(5000);
    EXPECT_EQ(announced, 1);  // posting consumed the armed message
    log.deliver();
    const auto reports = log.with_message("orv::network::interface_detector::unicast_ip_address_changed");
    ASSERT_FALSE(reports.empty());
    // Reports keep the order of the changes, so the first one is about the address added first.
    EXPECT_EQ(testing_support::incident_log::attribute(*reports[0], "Address"), "192.0.2.10");
    EXPECT_EQ(testing_support::incident_log::attribute(*reports[0], "Notification Type"), "Addition");

    // A change while nothing is armed is not remembered.
    change_network("ip addr del 192.0.2.11/24 dev veth0");
    ASSERT_TRUE(settle_wait_started());
    message_loop::pump_for(300);
    clock.run_for(interface_detector::kSettleMs);
    // The settle wait has already run out with no message to post, so arming now must not bring a
    // late announcement.
    arm();
    clock.run_for(5000);
    EXPECT_EQ(announced, 1);

    // Armed again: the next change is announced.
    change_network("ip link set veth1 down");
    ASSERT_TRUE(settle_wait_started());
    message_loop::pump_for(300);
    clock.run_for(interface_detector::kSettleMs);
    EXPECT_EQ(announced, 2);

    // Switched off and cancelled: nothing more.
    arm();
    detector.do_enable_notify_network_parameters_changed(false);
    EXPECT_FALSE(detector.is_notify_network_parameters_changed_enabled());
    detector.cancel_network_parameters_changed_message();
    change_network("ip link set veth1 up");
    // No settle wait is expected here, so settle_wait_started() would run into its limit; a fixed
    // span of real time gives stray reports the chance to arrive.
    message_loop::pump_for(300);
    clock.run_for(5000);
    EXPECT_EQ(announced, 2);
  });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

}  // namespace
}  // namespace orv::network
