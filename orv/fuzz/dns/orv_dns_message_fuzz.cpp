// Fuzz target: the DNS response reader (parse, read_name, the record-data
// readers and the section scans of every record type).
// Properties:
// - a parsed message keeps every record's data inside the message, and the
//   data of later records starts after that of earlier ones (the reading
//   offset only moves forward);
// - a decoded name is at most 253 characters, holds no empty label, and
//   written back as a query it parses to the same name, byte for byte;
// - answers_query() accepts a response only when it has exactly one
//   question.
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_net_dns_message.h"
#include "orv_net_dns_records.h"

namespace {

using namespace orv;
using namespace orv::network::dns;

void check_name(const string& name) {
  ORV_FUZZ_CHECK(name.size() <= 253);
  ORV_FUZZ_CHECK(name.find(string_const_ref("..")) == not_found);
  if (name.empty()) return;
  ORV_FUZZ_CHECK(name[0] != '.' && name[name.size() - 1] != '.');
  array<u8> packet;
  ORV_FUZZ_CHECK(write_query(packet, name, qtype::a, false) == result::success);
  auto_ptr<message> again = parse(packet.ref());
  ORV_FUZZ_CHECK(again && again->questions.size() == 1);
  ORV_FUZZ_CHECK(again->questions[0].name.ref() == name.ref());
}

void check_section(const message& m, const array<message_record>& section, i32& last_end) {
  for (const message_record& rr : section) {
    ORV_FUZZ_CHECK(rr.rdata_offset >= last_end);
    ORV_FUZZ_CHECK(rr.rdata_offset + rr.rdata_size <= m.raw.size());
    ORV_FUZZ_CHECK(rr.ttl <= max_ttl_seconds);
    last_end = rr.rdata_offset + rr.rdata_size;
    check_name(rr.name);
    string target;
    i32 at = 0;
    if (m.read_data_name(rr, at, target)) {
      ORV_FUZZ_CHECK(at > 0 && at <= rr.rdata_size);
      check_name(target);
    }
  }
}

template <class Record>
void scan(const message& m) {
  array<string> names;
  names.push_back(m.questions.empty() ? string("q") : m.questions[0].name);
  array<Record> found;
  scan_section(m, m.answers.ref(), names, found);
  for (const string& name : names) check_name(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const array_const_ref<u8> bytes(data, static_cast<i32>(size));
  auto_ptr<message> m = parse(bytes);
  if (!m) return 0;
  ORV_FUZZ_CHECK(m->raw.size() == bytes.size());
  i32 last_end = 0;
  for (const message_question& q : m->questions) check_name(q.name);
  check_section(*m, m->answers, last_end);
  check_section(*m, m->authority, last_end);
  check_section(*m, m->additional, last_end);
  scan<a::record>(*m);
  scan<aaaa::record>(*m);
  scan<srv::record>(*m);
  scan<naptr::record>(*m);
  array<u8> query;
  if (!m->questions.empty() && write_query(query, m->questions[0].name, m->questions[0].type, false) ==
                                   result::success) {
    query[0] = m->raw[0];
    query[1] = m->raw[1];
    if (answers_query(query.ref(), bytes)) ORV_FUZZ_CHECK(m->questions.size() == 1 && !m->is_query);
  }
  return 0;
}
