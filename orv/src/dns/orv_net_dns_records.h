// orv_net_dns_records.h: the values the DNS client hands out and keeps: query
// types and result codes with their log texts, the request a caller passes
// in, the five record types with their lifetimes, how A and AAAA records are
// taken from a response section, the orders of MX, NAPTR and SRV answers and
// the text tables of the log.
//
// Lifetimes: `ttl` is in milliseconds from `received` (a stopwatch started
// when the record was built); a negative ttl means no expiry is known. A
// record has expired when ttl is 0, or ttl is positive and more than ttl
// milliseconds have passed. Remaining seconds (the "Expires In" and "TTL" of
// the logs) are max(ttl - elapsed, 0) / 1000, and 0 for a negative ttl.
// Names are compared ASCII case-insensitively everywhere.
// Thread: plain values and pure functions; callable from any thread, except
//   weighted_order(), which borrows the thread's shared uniform generator.
// Errors: none beyond allocation.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_time.h"
#include "orv_types.h"

namespace orv::network::dns {

class message;
struct message_record;

// A record type number (RFC 1035 TYPE and QTYPE).
struct qtype {
  static constexpr u32 a = 1;
  static constexpr u32 ns = 2;
  static constexpr u32 cname = 5;
  static constexpr u32 soa = 6;
  static constexpr u32 mx = 15;
  static constexpr u32 aaaa = 28;
  static constexpr u32 srv = 33;
  static constexpr u32 naptr = 35;
  static constexpr u32 opt = 41;

  u32 value = a;
};

// The result code of a transaction (never shown to requesters).
enum class result : u32 {
  success = 0,
  invalid_name = 1,
  logic_error = 2,
  invalid_answer = 3,
  timeout = 4,
};

// "A", "NS", "CNAME", ..., "ALL"; "!!!" for numbers outside the table.
string_const_ref to_string(qtype type) noexcept;
// "Success", "Invalid Name", "Logic Error", "Invalid Answer", "Timeout";
// "!!!" otherwise.
string_const_ref to_string(result code) noexcept;

// A question as the requester wrote it; the context is only logged and
// handed back.
struct request {
  stable_string name;
  u64 context = 0;
};

// What every record type starts with.
struct record_lifetime {
  i64 ttl = -1;  // milliseconds from `received`; negative: no expiry
  time::stopwatch received;

  bool is_expired() const;
  // max(ttl - elapsed, 0) / 1000; 0 when ttl is negative.
  i64 remaining_seconds() const;
};

namespace a {
struct record : record_lifetime {
  static constexpr u32 type = qtype::a;
  u32 address = 0;  // first octet in the top byte
};
}  // namespace a

namespace aaaa {
struct record : record_lifetime {
  static constexpr u32 type = qtype::aaaa;
  u16 address[8] = {};  // eight groups, group 0 first
};
}  // namespace aaaa

namespace mx {
struct record : record_lifetime {
  static constexpr u32 type = qtype::mx;
  u16 preference = 0;
  string host;
};
}  // namespace mx

namespace naptr {
struct record : record_lifetime {
  static constexpr u32 type = qtype::naptr;
  u16 order = 0;
  u16 preference = 0;
  string flags;
  string protocol;                   // the services field up to its first "+"
  array<string> resolution_services;  // the further "+"-separated parts
  string regexp;
  string replacement;
};
}  // namespace naptr

namespace srv {
struct record : record_lifetime {
  static constexpr u32 type = qtype::srv;
  u16 priority = 0;
  u16 weight = 0;
  string target;
  u16 port = 0;
  array<a::record> a_records;      // the target's addresses from the same response
  array<aaaa::record> aaaa_records;
};
}  // namespace srv

// Appends the records of `section` of the output's type owned by
// names.back() to `out`, following CNAMEs while `out` is empty: a CNAME
// owned by the wanted name whose target decodes and is not yet in `names` is
// appended to `names` and the walk restarts. The walk runs from the last
// record to the first, so records come out in reverse section order. Records
// whose data break their type's rule are skipped: A and AAAA of the wrong
// length or with the all-zero address; SRV of 6 bytes or fewer or without a
// target; NAPTR of 4 bytes or fewer, with a character-string outside its
// data, an invalid services field or no replacement. `names` is never empty.
void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<a::record>& out);
void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<aaaa::record>& out);
void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<srv::record>& out);
void scan_section(const message& parsed, array_const_ref<message_record> section, array<string>& names,
                  array<naptr::record>& out);

// In-place heap sorts: MX by preference; NAPTR by order, then preference;
// SRV by priority ascending, then weight DESCENDING.
void sort_answer(array<mx::record>& records);
void sort_answer(array<naptr::record>& records);
void sort_answer(array<srv::record>& records);

// RFC 2782 ordering of one priority run [first, end) whose weights add up
// to `total`: zero weights (sorted to the end) keep their places; the rest
// are drawn in turn with a chance that grows with their weight.
void weighted_order(array<srv::record>& records, i32 first, i32 end, u32 total);

// RFC 3403 section 4.1 services field: "protocol+rs+rs"; the protocol may be
// empty, every part is a letter followed by letters or digits. Fills the
// record's protocol and resolution services; false when the field is invalid.
[[nodiscard]] bool parse_naptr_services(naptr::record& record, string_const_ref services);

// The log tables ("TTL     IPv4" and one row per record); "nullptr" for no
// list.
string dump_records(const array<a::record>* records);
string dump_records(const array<aaaa::record>* records);
string dump_records(const array<mx::record>* records);
string dump_records(const array<naptr::record>* records);
string dump_records(const array<srv::record>* records);

}  // namespace orv::network::dns
