// orv_net_hosts_file_reader.h: the system hosts file (/etc/hosts) as a table
// of addresses by name, and look-ups in that table.
//
// A line is "address name [alias ...]" with "#" starting a comment; the
// address is dotted IPv4 or IPv6 text (optionally in brackets). Every name of
// a line makes one entry, aliases included (hosts(5)), in file order, with
// the name as written (case kept) and port 0; duplicates are kept. Lines
// that do not parse are skipped. A line ends at "\n" or "\r" ("\r\n" and
// "\n\r" are one break).
// reload() reads the file only when its path or its last-modified time
// changed since the last successful open: a missing or unreadable file
// (status open_failed, an Error incident "Cannot load hosts file.") and an
// unchanged one (status unchanged) leave the table alone.
// Owns: the stored path and the last-modified stamp.
// Thread: thread-compatible (the communicator's logic thread).
// Errors: a file of 10 MiB or more throws `orv::general_exception` "File too
//   large."; a short read "Unexpected file->read() result."; the table is
//   then unchanged. Platform read failures throw as orv_filesystem2_file.h
//   says.
#pragma once

#include "orv_array.h"
#include "orv_net_address.h"
#include "orv_net_dns_records.h"
#include "orv_stable_string.h"
#include "orv_types.h"

namespace orv::network {

class hosts_file_reader {
 public:
  enum status : u32 { loaded = 0, unchanged = 1, open_failed = 2 };
  static constexpr u64 max_file_bytes = 10485760;

  // Reloads `table` from the file at `path` (an empty path empties the
  // table and forgets the file).
  [[nodiscard]] status reload(array<address>& table, wstring_const_ref path);

  // The entries of a hosts file's text, appended to `out`.
  static void parse(string_const_ref content, array<address>& out);

 private:
  stable_wstring path_;
  i64 last_modified_ = 0;
};

// The addresses the table gives `name` (ASCII case ignored), in file order,
// without expiry; either output may be null.
void find_in_hosts(const array<address>& table, string_const_ref name, array<dns::a::record>* ipv4,
                   array<dns::aaaa::record>* ipv6);

}  // namespace orv::network
