/*
 * Builds typed DNS records from a parsed response, orders answers and formats them for the log.
 * The scan_section() overloads share one template, which walks a section, follows aliases and
 * leaves decoding to the read_record() overload for the output type. The sort_answer() overloads
 * share one heap sort and differ in their comparison. weighted_order() builds on the SRV sort: it
 * takes one run of equal priority and expects zero weights at its end.
 */
#include "orv_net_dns_records.h"

#include <utility>

#include "orv_format.h"
#include "orv_net_address.h"
#include "orv_net_dns_message.h"
#include "orv_random_uniform.h"

namespace orv::network::dns {
namespace {

struct type_name {
  u32 number;
  const char* text;
};
constexpr type_name type_names[] = {
    {1, "A"},     {2, "NS"},     {5, "CNAME"}, {6, "SOA"},   {11, "WKS"},   {12, "PTR"},
    {13, "HINFO"}, {14, "MINFO"}, {15, "MX"},   {16, "TXT"},  {28, "AAAA"},  {33, "SRV"},
    {35, "NAPTR"}, {41, "OPT"},   {46, "RRSIG"}, {48, "DNSKEY"}, {252, "AXFR"}, {253, "MAILB"},
    {255, "ALL"},
};
// Indexed by the numeric value of result, so the order must follow the enum and the bound in
// to_string() must match.
constexpr const char* result_names[] = {"Success", "Invalid Name", "Logic Error", "Invalid Answer", "Timeout"};

// The first byte is the most significant: 192, 0, 2, 1 gives 0xC0000201. Callers must check for
// four bytes first.
u32 read_ipv4(array_const_ref<u8> data) noexcept {
  return (static_cast<u32>(data[0]) << 24) | (static_cast<u32>(data[1]) << 16) | (static_cast<u32>(data[2]) << 8) |
         data[3];
}

bool read_record(const message& parsed, const message_record& record, a::record& out) {
  if (record.type != qtype::a || record.rdata_size != 4) return false;
  out.address = read_ipv4(parsed.rdata(record));
  return out.address != 0;
}

bool read_record(const message& parsed, const message_record& record, aaaa::record& out) {
  if (record.type != qtype::aaaa || record.rdata_size != 16) return false;
  const array_const_ref<u8> data = parsed.rdata(record);
  for (i32 i = 0; i < 8; ++i) out.address[i] = static_cast<u16>((data[2 * i] << 8) | data[2 * i + 1]);
  return !is_unspecified_ipv6(out.address);
}

bool read_record(const message& parsed, const message_record& rr, srv::record& out) {
  // Priority, weight and port take six bytes, so a target needs at least a seventh.
  if (rr.type != qtype::srv || rr.rdata_size <= 6) return false;
  const array_const_ref<u8> data = parsed.rdata(rr);
  out.priority = static_cast<u16>((data[0] << 8) | data[1]);
  out.weight = static_cast<u16>((data[2] << 8) | data[3]);
  out.port = static_cast<u16>((data[4] << 8) | data[5]);
  i32 at = 6;
  return parsed.read_data_name(rr, at, out.target);
}

bool read_record(const message& parsed, const message_record& rr, naptr::record& out) {
  if (rr.type != qtype::naptr || rr.rdata_size <= 4) return false;
  const array_const_ref<u8> data = parsed.rdata(rr);
  out.order = static_cast<u16>((data[0] << 8) | data[1]);
  out.preference = static_cast<u16>((data[2] << 8) | data[3]);
  // The four reads below share `at`: each starts where the previous one stopped. A failure can
  // leave `out` half filled, which is harmless as scan() then drops it.
  i32 at = 4;
  string services;
  return parsed.read_data_string(rr, at, out.flags) && parsed.read_data_string(rr, at, services) &&
         parse_naptr_services(out, services) && parsed.read_data_string(rr, at, out.regexp) &&
         parsed.read_data_name(rr, at, out.replacement);
}

template <class Record>
void scan(const message& parsed, array_const_ref<message_record> section, array<string>& names, array<Record>& out) {
  out.reserve_more(section.size());
  string target;
  for (i32 i = section.size(); i > 0;) {
    --i;
    const message_record& record = section[i];
    if (!string::equals_nocase(record.name, names.back())) continue;
    Record found;
    if (read_record(parsed, record, found)) {
      // Seconds become milliseconds, so 300 is stored as 300000, counted from the moment of
      // decoding.
      found.ttl = static_cast<i64>(record.ttl) * 1000;
      found.received.start();
      out.push_back(std::move(found));
      continue;
    }
    if (record.type != qtype::cname || !out.empty()) continue;
    i32 at = 0;
    if (!parsed.read_data_name(record, at, target)) continue;
    // Two aliases that point at each other would otherwise restart the walk forever.
    bool known = false;
    for (const string& name : names) known = known || string::equals_nocase(name, target);
    if (known) continue;
    names.push_back(target);
    i = section.size();
  }
}

// The heap sort of the answer orders: greater(x, y) says x sorts after y.
template <class Record, class Greater>
void sift_down(array<Record>& records, i32 p, i32 n, Greater greater) {
  // Moves the record at p down until neither child sorts after it; both subtrees below p must
  // already be heaps.
  for (;;) {
    i32 candidate = p;
    const i32 first_child = 2 * p + 1;
    if (first_child < n && greater(records[first_child], records[candidate])) candidate = first_child;
    const i32 second_child = 2 * p + 2;
    if (second_child < n && greater(records[second_child], records[candidate])) candidate = second_child;
    if (candidate == p) return;
    std::swap(records[p], records[candidate]);
    p = candidate;
    if (p >= n / 2) return;
  }
}

// Builds a heap with the last-sorting record in front, then swaps the front to the end of a
// shrinking prefix. [3, 1, 2] is already such a heap; the swaps give [2, 1, 3] and then [1, 2, 3].
// Equal records may change places.
template <class Record, class Greater>
void heap_sort(array<Record>& records, Greater greater) {
  const i32 count = records.size();
  if (count < 2) return;
  for (i32 p = count / 2 - 1; p >= 0; --p) sift_down(records, p, count, greater);
  std::swap(records[0], records[count - 1]);
  for (i32 n = count - 1; n >= 2; --n) {
    sift_down(records, 0, n, greater);
    std::swap(records[0], records[n - 1]);
  }
}

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_letter_or_digit(char c) noexcept { return is_letter(c) || (c >= '0' && c <= '9'); }
bool is_service_part(string_const_ref part) noexcept {
  if (part.empty() || !is_letter(part[0])) return false;
  for (i32 i = 1; i < part.size(); ++i) {
    if (!is_letter_or_digit(part[i])) return false;
  }
  return true;
}

// Each row brings its own leading line break, so an empty list gives the header alone.
template <class Record, class Row>
string dump(const array<Record>* records, string_const_ref header, Row row) {
  if (records == nullptr) return string("nullptr");
  string out(header);
  for (const Record& record : *records) row(out, record);
  return out;
}

}  // namespace

string_const_ref to_string(qtype type) noexcept {
  for (const type_name& entry : type_names) {
    if (entry.number == type.value) return string_const_ref(entry.text);
  }
  return string_const_ref("!!!");
}

string_const_ref to_string(result code) noexcept {
  const u32 index = static_cast<u32>(code);
  return string_const_ref(index < 5 ? result_names[index] : "!!!");
}

// The two lifetime methods differ at the edge: with ttl 5000 and 5000 ms elapsed the record has
// not expired, though remaining_seconds() gives 0. A negative ttl gives 0 there too.
bool record_lifetime::is_expired() const {
  if (ttl == 0) return true;
  return ttl > 0 && received.elapsed_ms() > ttl;
}

i64 record_lifetime::remaining_seconds() const {
  if (ttl < 0) return 0;
  const i64 left = ttl - received.elapsed_ms();
  return left < 0 ? 0 : left / 1000;
}

void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<a::record>& out) {
  scan(parsed, section, names, out);
}

void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<aaaa::record>& out) {
  scan(parsed, section, names, out);
}

void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<srv::record>& out) {
  scan(parsed, section, names, out);
}

void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<naptr::record>& out) {
  scan(parsed, section, names, out);
}

void sort_answer(array<mx::record>& records) {
  heap_sort(records, [](const mx::record& x, const mx::record& y) { return x.preference > y.preference; });
}

void sort_answer(array<naptr::record>& records) {
  heap_sort(records, [](const naptr::record& x, const naptr::record& y) {
    return x.order != y.order ? x.order > y.order : x.preference > y.preference;
  });
}

// Descending weight puts zero weights at the end of each priority run, where weighted_order()
// strips them.
void sort_answer(array<srv::record>& records) {
  heap_sort(records, [](const srv::record& x, const srv::record& y) {
    return x.priority != y.priority ? x.priority > y.priority : x.weight < y.weight;
  });
}

void weighted_order(array<srv::record>& records, i32 first, i32 end, u32 total) {
  if (total == 0) return;
  while (end > first && records[end - 1].weight == 0) --end;
  random::uniform::generator_handle generator;
  random::uniform::generator::acquire_shared(generator);
  // The total is not reduced as records are placed (kept as it always was):
  // a pass may cycle several times, and earlier positions win slightly more
  // often than their share.
  for (i32 n = end - first; n > 1; ++first, --n) {
    // Candidates are tried in a circle from `first` until one is accepted and swapped into
    // `first`; the next pass covers the rest. Zero weights had to be stripped because such a
    // record accepts only a draw of 0, so a pass could hardly end.
    i32 position = first;
    for (;;) {
      const u32 drawn = generator->next();
      const float share = static_cast<float>(records[position].weight) / static_cast<float>(total);
      // A weight of 60 in a total of 100 accepts draws up to about 2.58 billion of 4.29 billion,
      // roughly 60 percent. Double holds every u32 exactly, which float does not.
      if (static_cast<double>(share) * 4294967295.0 >= static_cast<double>(drawn)) break;
      position = position + 1 < end ? position + 1 : first;
    }
    if (position != first) std::swap(records[position], records[first]);
  }
}

bool parse_naptr_services(naptr::record& record, string_const_ref services) {
  array<string_const_ref> parts;
  i32 start = 0;
  // Running one step past the end closes the last part, so parts[0] exists even for an empty
  // field. "E2U+sip" gives E2U and sip.
  for (i32 i = 0; i <= services.size(); ++i) {
    if (i < services.size() && services[i] != '+') continue;
    parts.push_back(services.sub(start, i - start));
    start = i + 1;
  }
  if (!parts[0].empty() && !is_service_part(parts[0])) return false;
  for (i32 i = 1; i < parts.size(); ++i) {
    if (!is_service_part(parts[i])) return false;
  }
  // Assigned only after every part has passed, so a rejected field leaves the record unchanged.
  record.protocol.assign(parts[0]);
  record.resolution_services.clear();
  for (i32 i = 1; i < parts.size(); ++i) record.resolution_services.push_back(string(parts[i]));
  return true;
}

string dump_records(const array<a::record>* records) {
  return dump(records, "TTL     IPv4", [](string& out, const a::record& r) {
    out.append_format("\n%{-6d}  %{}", r.remaining_seconds(), ipv4_to_text(r.address).ref());
  });
}

string dump_records(const array<aaaa::record>* records) {
  return dump(records, "TTL     IPv6", [](string& out, const aaaa::record& r) {
    out.append_format("\n%{-6d}  %{}", r.remaining_seconds(), ipv6_to_text(r.address).ref());
  });
}

string dump_records(const array<mx::record>* records) {
  return dump(records, "TTL         P  Host", [](string& out, const mx::record& r) {
    out.append_format("\n%{-6d}  %{5d}  %{}", r.remaining_seconds(), r.preference, r.host);
  });
}

string dump_records(const array<naptr::record>* records) {
  return dump(records, "TTL         O      P  Flags, Services, Regexp, Replacement",
              [](string& out, const naptr::record& r) {
                string services(r.protocol);
                for (const string& service : r.resolution_services) services.append("+").append(service);
                out.append_format("\n%{-6d}  %{5d}  %{5d}  %{}, %{}, %{}, %{}", r.remaining_seconds(), r.order,
                                  r.preference, r.flags, services, r.regexp, r.replacement);
              });
}

string dump_records(const array<srv::record>* records) {
  return dump(records, "TTL         P      W  Host:Port", [](string& out, const srv::record& r) {
    out.append_format("\n%{-6d}  %{5d}  %{5d}  %{}:%{d}", r.remaining_seconds(), r.priority, r.weight, r.target,
                      r.port);
    // Addresses carry their own lifetimes, so each row shows its own remaining time.
    for (const a::record& address : r.a_records) {
      out.append_format("\n%{-6d}                %{}", address.remaining_seconds(), ipv4_to_text(address.address).ref());
    }
    for (const aaaa::record& address : r.aaaa_records) {
      out.append_format("\n%{-6d}                %{}", address.remaining_seconds(),
                        ipv6_to_text(address.address).ref());
    }
  });
}

}  // namespace orv::network::dns
