// Fuzz target: the hosts file reader (hosts_file_reader::parse) and the
// look-up in its table.
// Properties:
// - every entry has a name without blanks, line breaks or "#", port 0, and
//   an address of one family;
// - looking an entry's name up (in another ASCII case) finds its address.
#include <cstdint>
#include <string>

#include "orv_fuzz_check.h"
#include "orv_net_hosts_file_reader.h"

namespace {

using namespace orv;
using namespace orv::network;

bool is_name_byte(char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '#'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  array<address> table;
  hosts_file_reader::parse(text, table);
  for (const address& entry : table) {
    ORV_FUZZ_CHECK(!entry.host_name.empty());
    for (const char c : entry.host_name) ORV_FUZZ_CHECK(is_name_byte(c));
    ORV_FUZZ_CHECK(entry.port == 0);
    const bool has_v6 = !is_unspecified_ipv6(entry.ipv6);
    ORV_FUZZ_CHECK(entry.ipv4 == 0 || !has_v6);
    std::string upper(entry.host_name.data(), static_cast<size_t>(entry.host_name.size()));
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    array<dns::a::record> v4;
    array<dns::aaaa::record> v6;
    find_in_hosts(table, string_const_ref(upper.data(), static_cast<i32>(upper.size())), &v4, &v6);
    if (entry.ipv4 != 0) ORV_FUZZ_CHECK(!v4.empty());
    if (has_v6) ORV_FUZZ_CHECK(!v6.empty());
  }
  return 0;
}
