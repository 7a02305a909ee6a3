// dnsq: looks names up with the foundation's DNS client.
//
//   dnsq [--server IP[:PORT]]... [--roots IP[:PORT],...] [--hosts FILE]
//        [--verbose] --type A|AAAA|SRV|NAPTR NAME...
//
// The names are looked up one after another on one client; each prints its
// record table (the log's form) and the time it took. Without --server the
// client iterates from the root hints (--roots replaces them; without it,
// the IANA roots). With --hosts, A and AAAA names found in that hosts file
// are answered from it, as the communicator does, without DNS. --verbose
// prints the client's Debug incidents to standard error.
// Exit status: 0 when every name got records, 1 when one got none, 2 on a
// usage error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_hosts_file_reader.h"
#include "orv_net_low_latency_communicator.h"
#include "tool_incident_printer.h"

namespace {

using namespace orv;
using namespace orv::network;

int usage() {
  std::fprintf(stderr,
               "usage: dnsq [--server IP[:PORT]]... [--roots IP[:PORT],...] [--hosts FILE] [--verbose]\n"
               "            --type A|AAAA|SRV|NAPTR NAME...\n");
  return 2;
}

bool parse_server(const char* text, address& out) {
  out = address::parse(string_const_ref(text), dns::default_dns_port);
  if (out.ipv4 == 0 && is_unspecified_ipv6(out.ipv6)) {
    std::fprintf(stderr, "dnsq: not an IP address: %s\n", text);
    return false;
  }
  return true;
}

template <class Record>
bool look_up(dns::client& resolver, const char* name,
             auto_ptr<handle> (dns::client::*query)(auto_ptr<dns::request>&&, dns::client::result_callback<Record>)) {
  bool done = false;
  bool found_records = false;
  string table;
  auto_ptr<dns::request> asked = make_auto<dns::request>();
  asked->name = name;
  const auto started = std::chrono::steady_clock::now();
  auto_ptr<handle> pending = (resolver.*query)(
      std::move(asked), dns::client::result_callback<Record>([&](auto_ptr<dns::request>, auto_ptr<array<Record>> found) {
        done = true;
        found_records = static_cast<bool>(found) && !found->empty();
        table = dns::dump_records(found.get());
      }));
  // The client ends every question within its 20 s deadline.
  (void)message_loop::run_until([&] { return done; }, dns::client::deadline_ms + 1000);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s (%.1f ms)\n%s\n\n", name, ms, table.c_str());
  return found_records;
}

template <class Record>
bool from_hosts(const array<address>& table, const char* name) {
  array<Record> found;
  if constexpr (Record::type == dns::qtype::a) {
    find_in_hosts(table, string_const_ref(name), &found, nullptr);
  } else {
    find_in_hosts(table, string_const_ref(name), nullptr, &found);
  }
  if (found.empty()) return false;
  std::printf("%s (hosts file)\n%s\n\n", name, dns::dump_records(&found).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  message_loop loop;
  dns::client::options options;
  std::string type;
  std::string hosts_path;
  bool verbose = false;
  std::vector<const char*> names;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--server") == 0 && has_value) {
      if (!parse_server(argv[++i], options.nameservers.emplace_back())) return 2;
    } else if (std::strcmp(argv[i], "--roots") == 0 && has_value) {
      std::string list = argv[++i];
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (!parse_server(list.substr(start, end - start).c_str(), options.root_hints.emplace_back())) return 2;
        start = end + 1;
      }
    } else if (std::strcmp(argv[i], "--hosts") == 0 && has_value) {
      hosts_path = argv[++i];
    } else if (std::strcmp(argv[i], "--type") == 0 && has_value) {
      type = argv[++i];
    } else if (std::strcmp(argv[i], "--verbose") == 0) {
      verbose = true;
    } else if (argv[i][0] == '-') {
      return usage();
    } else {
      names.push_back(argv[i]);
    }
  }
  if (names.empty() || (type != "A" && type != "AAAA" && type != "SRV" && type != "NAPTR")) return usage();

  auto_ptr<tools::stderr_incident_printer> log;
  if (verbose) log = make_auto<tools::stderr_incident_printer>("dnsq");
  array<address> hosts;
  if (!hosts_path.empty()) {
    hosts_file_reader reader;
    wstring path = wstring::from_utf8(string_const_ref(hosts_path.data(), static_cast<i32>(hosts_path.size())));
    if (reader.reload(hosts, path) != hosts_file_reader::loaded) {
      std::fprintf(stderr, "dnsq: cannot read %s\n", hosts_path.c_str());
      return 2;
    }
  }

  low_latency::platform::communicator sockets;
  dns::client resolver(sockets);
  resolver.set_options(options);
  bool all_found = true;
  for (const char* name : names) {
    bool found = false;
    if (type == "A") {
      found = from_hosts<dns::a::record>(hosts, name) || look_up(resolver, name, &dns::client::query_a);
    } else if (type == "AAAA") {
      found = from_hosts<dns::aaaa::record>(hosts, name) || look_up(resolver, name, &dns::client::query_aaaa);
    } else if (type == "SRV") {
      found = look_up(resolver, name, &dns::client::query_srv);
    } else {
      found = look_up(resolver, name, &dns::client::query_naptr);
    }
    all_found = all_found && found;
  }
  return all_found ? 0 : 1;
}
