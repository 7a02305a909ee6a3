// netprobe: the network interfaces and network changes as the interface
// detector sees them.
//
//   netprobe --dump    the interfaces as JSON, in the shape of `ip -j addr`:
//                      [{"ifname", "kind", "underlying_kind", "flags",
//                        "addr_info": [{"family", "local", "prefixlen"}]}]
//                      (kinds by their settings keys, flags by their words,
//                      addresses in the system's text form)
//   netprobe --watch   one line per announced network change, with the UTC
//                      time, until interrupted
#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "orv_message_loop.h"
#include "orv_net_interface_detector_platform.h"

namespace {

using orv::array;
using orv::i32;
using orv::network::interface_detector;
using orv::network::interface_flags;
using orv::network::interface_info;
using orv::network::interface_kind_key;

int usage() {
  std::fprintf(stderr, "usage: netprobe --dump | --watch\n");
  return 2;
}

std::string text_of(orv::string_const_ref text) {
  return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// The address as the system writes it (inet_ntop).
std::string ip_text(const orv::network::address& a, bool& ipv6) {
  char text[INET6_ADDRSTRLEN] = {};
  ipv6 = a.has_ipv6();
  if (ipv6) {
    unsigned char bytes[16];
    for (i32 g = 0; g < 8; ++g) {
      bytes[2 * g] = static_cast<unsigned char>(a.ipv6[g] >> 8);
      bytes[2 * g + 1] = static_cast<unsigned char>(a.ipv6[g]);
    }
    inet_ntop(AF_INET6, bytes, text, sizeof text);
  } else {
    const in_addr v4{htonl(a.ipv4)};
    inet_ntop(AF_INET, &v4, text, sizeof text);
  }
  return text;
}

std::string flag_words(orv::u32 flags) {
  static constexpr struct {
    orv::u32 bit;
    const char* word;
  } kWords[] = {{interface_flags::up, "up"},
                {interface_flags::loopback, "loopback"},
                {interface_flags::point_to_point, "point-to-point"},
                {interface_flags::multicast, "multicast"}};
  std::string words;
  for (const auto& w : kWords) {
    if ((flags & w.bit) == 0) continue;
    if (!words.empty()) words += ",";
    words += "\"" + std::string(w.word) + "\"";
  }
  return words;
}

int dump() {
  interface_detector detector;
  array<interface_info> all;
  detector.do_get_all_interfaces(all);
  std::string out = "[";
  // Records of one interface are consecutive: one object per interface.
  for (i32 i = 0; i < all.size();) {
    const interface_info& first = all[i];
    if (i != 0) out += ",";
    out += "{\"ifname\":\"" + text_of(first.name) + "\",\"kind\":\"" + text_of(interface_kind_key(first.kind)) +
           "\",\"underlying_kind\":\"" + text_of(interface_kind_key(first.underlying_kind)) + "\",\"flags\":[" +
           flag_words(first.flags) + "],\"addr_info\":[";
    const i32 start = i;
    for (i32 j = i; j < all.size() && all[j].name == first.name; ++j) {
      bool ipv6 = false;
      const std::string local = ip_text(all[j].address, ipv6);
      if (j != start) out += ",";
      out += "{\"family\":\"" + std::string(ipv6 ? "inet6" : "inet") + "\",\"local\":\"" + local +
             "\",\"prefixlen\":" + std::to_string(all[j].prefix_length) + "}";
      ++i;
    }
    out += "]}";
  }
  out += "]\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

int watch() {
  interface_detector detector;
  orv::callback<void()> announce;
  const auto arm = [&] { detector.set_network_parameters_changed_message(orv::make_fun_message(ORV_HERE, orv::callback<void()>(announce))); };
  announce = [&] {
    const time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::printf("%s network changed\n", stamp);
    std::fflush(stdout);
    arm();
  };
  detector.do_enable_notify_network_parameters_changed(true);
  if (!detector.is_notify_network_parameters_changed_enabled()) {
    std::fprintf(stderr, "netprobe: cannot watch the network\n");
    return 1;
  }
  arm();
  while (true) (void)orv::message_loop::wait_and_dispatch_one(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  orv::message_loop loop;
  if (std::strcmp(argv[1], "--dump") == 0) return dump();
  if (std::strcmp(argv[1], "--watch") == 0) return watch();
  return usage();
}
