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
//   netprobe --resolve NAME [--type A|AAAA|SRV|NAPTR] [--dns ADDR:PORT]
//                      [--hosts FILE]
//                      the communicator's answer, one record a line:
//                      "A 192.0.2.1", "AAAA 2001:db8::1", "SRV priority weight
//                      port target", "NAPTR order preference flags service
//                      regexp replacement"; exit 1 without records
//   netprobe --connect HOST PORT [--tls] [--ca FILE] [--hosts FILE]
//                      connects by name or address (IPv4 first) as the
//                      communicator does; TLS chains are checked against the
//                      certificates of FILE, else the system's; prints
//                      "connected REMOTE from LOCAL" or "failed: ERRORS"
// --hosts replaces /etc/hosts, --dns the servers of /etc/resolv.conf.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_interface_detector_platform.h"
#include "orv_net_platform_communicator2.h"
#include "orv_net_socket_error.h"
#include "orv_pem.h"

namespace {

using orv::array;
using orv::i32;
using orv::network::interface_detector;
using orv::network::interface_flags;
using orv::network::interface_info;
using orv::network::interface_kind_key;

int usage() {
  std::fprintf(stderr,
               "usage: netprobe --dump | --watch\n"
               "       netprobe --resolve NAME [--type A|AAAA|SRV|NAPTR] [--dns ADDR:PORT] [--hosts FILE]\n"
               "       netprobe --connect HOST PORT [--tls] [--ca FILE] [--hosts FILE]\n");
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
  const auto arm = [&] {
    detector.set_network_parameters_changed_message(orv::make_fun_message(ORV_HERE, orv::callback<void()>(announce)));
  };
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

// ---------------------------------------------------------------------------
// Name look-ups and connecting through the communicator

namespace dns = orv::network::dns;
using orv::auto_ptr;
using orv::network::address;

struct probe_options {
  std::string type = "A";
  std::string dns;
  std::string hosts = "/etc/hosts";
  std::string ca;
  bool tls = false;
};

std::string ipv6_text(const orv::u16 (&groups)[8]) {
  address shown;
  for (i32 g = 0; g < 8; ++g) shown.ipv6[g] = groups[g];
  bool ipv6 = false;
  return ip_text(shown, ipv6);
}

std::string line_of(const dns::a::record& r) {
  address shown;
  shown.ipv4 = r.address;
  bool ipv6 = false;
  return "A " + ip_text(shown, ipv6);
}
std::string line_of(const dns::aaaa::record& r) {
  return "AAAA " + ipv6_text(r.address);
}
std::string line_of(const dns::srv::record& r) {
  return "SRV " + std::to_string(r.priority) + " " + std::to_string(r.weight) + " " + std::to_string(r.port) + " " +
         text_of(r.target);
}
std::string line_of(const dns::naptr::record& r) {
  std::string service = text_of(r.protocol);
  for (const orv::string& part : r.resolution_services) service += "+" + text_of(part);
  return "NAPTR " + std::to_string(r.order) + " " + std::to_string(r.preference) + " \"" + text_of(r.flags) + "\" \"" +
         service + "\" \"" + text_of(r.regexp) + "\" " + text_of(r.replacement);
}

// What a look-up or a connect left when it ended.
struct outcome {
  bool done = false;
  std::string lines;
  int records = 0;
};

template <class Record>
orv::network::communicator2::dns_callback<Record> printer(outcome& result) {
  return [&result](auto_ptr<dns::request>, auto_ptr<array<Record>> answer) {
    if (answer) {
      for (const Record& each : *answer) {
        result.lines += line_of(each) + "\n";
        ++result.records;
      }
    }
    result.done = true;
  };
}

orv::network::platform::communicator2::settings communicator_settings(const probe_options& chosen) {
  orv::network::platform::communicator2::settings settings;
  settings.hosts_path = orv::string_const_ref(chosen.hosts.c_str());
  return settings;
}

void wait_until(const outcome& result) {
  while (!result.done) (void)orv::message_loop::wait_and_dispatch_one(-1);
}

int resolve(const std::string& name, const probe_options& chosen) {
  orv::network::platform::communicator2 comm(communicator_settings(chosen));
  if (!chosen.dns.empty()) {
    array<address> servers;
    servers.push_back(address::parse(orv::string_const_ref(chosen.dns.c_str()), 53));
    comm.set_dns_servers(servers);
  }
  outcome result;
  auto_ptr<dns::request> question = orv::make_auto<dns::request>();
  question->name = orv::stable_string(orv::string_const_ref(name.c_str()));
  auto_ptr<orv::handle> pending;
  if (chosen.type == "A") {
    pending = comm.dns_query_a(std::move(question), printer<dns::a::record>(result));
  } else if (chosen.type == "AAAA") {
    pending = comm.dns_query_aaaa(std::move(question), printer<dns::aaaa::record>(result));
  } else if (chosen.type == "SRV") {
    pending = comm.dns_query_srv(std::move(question), printer<dns::srv::record>(result));
  } else if (chosen.type == "NAPTR") {
    pending = comm.dns_query_naptr(std::move(question), printer<dns::naptr::record>(result));
  } else {
    return usage();
  }
  if (!pending) {
    std::fprintf(stderr, "netprobe: the query could not start\n");
    return 1;
  }
  wait_until(result);
  if (result.records == 0) {
    std::printf("no records\n");
    return 1;
  }
  std::fputs(result.lines.c_str(), stdout);
  return 0;
}

// The trusted certificates of a PEM file.
orv::shared_ptr<orv::network::shared_certificate_store> store_from(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  const orv::public_key_cryptography::pem::binary_data decoded =
      orv::public_key_cryptography::pem::decode(orv::string_const_ref(text.data(), static_cast<i32>(text.size())));
  auto made = orv::make_shared<orv::network::shared_certificate_store>();
  using orv::public_key_cryptography::certificate_store;
  certificate_store::store& trusted =
      made->store.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates));
  int added = 0;
  for (const orv::public_key_cryptography::pem::item& each : decoded.items) {
    if (each.label == "CERTIFICATE" && trusted.add_der(each.data.ref())) ++added;
  }
  return added > 0 ? made : orv::shared_ptr<orv::network::shared_certificate_store>();
}

int connect(const std::string& host, const std::string& port_text, const probe_options& chosen) {
  const int port = std::atoi(port_text.c_str());
  if (port <= 0 || port > 65535) return usage();
  orv::network::platform::communicator2 comm(communicator_settings(chosen));
  if (!chosen.ca.empty()) {
    orv::shared_ptr<orv::network::shared_certificate_store> store = store_from(chosen.ca);
    if (!store) {
      std::fprintf(stderr, "netprobe: no certificate in %s\n", chosen.ca.c_str());
      return 2;
    }
    comm.set_certificate_store(store);
  }
  orv::network::stream_socket_options options;
  if (chosen.tls) options.security = orv::network::stream_socket_options::security_tls;
  const i32 id = comm.create_socket(options);
  address remote = address::parse(orv::string_const_ref(host.c_str()), 0);
  remote.port = static_cast<orv::u16>(port);
  outcome result;
  if (id < 0 || !comm.connect(id, remote, [&result](int) { result.done = true; })) {
    std::printf("failed: the connect could not start\n");
    return 1;
  }
  wait_until(result);
  if (comm.get_socket_state(id) != orv::network::socket_state_connected) {
    orv::error_stack errors;
    comm.errors(id, errors);
    orv::string text;
    errors.format(text);
    std::string line = text_of(text);
    for (char& c : line) {
      if (c == '\n') c = ';';
    }
    std::printf("failed: %s\n", line.c_str());
    return 1;
  }
  address local;
  orv::string remote_text;
  orv::string local_text;
  remote.format(remote_text);
  if (comm.get_local_host(id, local)) local.format(local_text);
  std::printf("connected %s from %s\n", text_of(remote_text).c_str(), text_of(local_text).c_str());
  (void)comm.close_socket(id);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  orv::message_loop loop;
  const std::string command = argv[1];
  if (argc == 2 && command == "--dump") return dump();
  if (argc == 2 && command == "--watch") return watch();
  std::vector<std::string> positional;
  probe_options chosen;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--type" && has_value) {
      chosen.type = argv[++i];
    } else if (option == "--dns" && has_value) {
      chosen.dns = argv[++i];
    } else if (option == "--hosts" && has_value) {
      chosen.hosts = argv[++i];
    } else if (option == "--ca" && has_value) {
      chosen.ca = argv[++i];
    } else if (option == "--tls") {
      chosen.tls = true;
    } else if (option.rfind("--", 0) == 0) {
      return usage();
    } else {
      positional.push_back(option);
    }
  }
  if (command == "--resolve" && positional.size() == 1) return resolve(positional[0], chosen);
  if (command == "--connect" && positional.size() == 2) return connect(positional[0], positional[1], chosen);
  return usage();
}
