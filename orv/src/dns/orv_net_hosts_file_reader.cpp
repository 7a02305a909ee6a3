/*
 * Turns hosts file text into a table of addresses and answers name look-ups by scanning it. A
 * reload opens the file only if its stamp has moved, reads it whole into memory, parses it into a
 * local array and then replaces the caller's table. The reader itself keeps just the path and
 * stamp, so the caller must pass the same table each time for "unchanged" to hold true.
 */
#include "orv_net_hosts_file_reader.h"

#include "orv_exception.h"
#include "orv_filesystem2_file.h"
#include "orv_incident.h"

namespace orv::network {
namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// The next blank-separated token at or after `at`; empty at the end.
string_const_ref next_token(string_const_ref line, i32& at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  const i32 start = at;
  while (at < line.size() && !is_blank(line[at])) ++at;
  return line.sub(start, at - start);
}

}  // namespace

void hosts_file_reader::parse(string_const_ref content, array<address>& out) {
  string_tokenizer lines(content);
  string_const_ref line;
  while (lines.next_line(line)) {
    // The comment is cut before trimming, so a line holding only a comment ends up empty and is
    // skipped.
    for (i32 i = 0; i < line.size(); ++i) {
      if (line[i] == '#') {
        line = line.sub(0, i);
        break;
      }
    }
    line = trim(line);
    if (line.empty()) continue;
    i32 at = 0;
    string_const_ref token = next_token(line, at);
    // The size test guards both index reads; "[::1]" becomes "::1".
    if (token.size() >= 2 && token[0] == '[' && token[token.size() - 1] == ']') token = token.sub(1, token.size() - 2);
    address parsed;
    if (!parse_ipv4(token, parsed.ipv4) && !parse_ipv6(token, parsed.ipv6)) continue;
    // Every name counts, aliases included (hosts(5)).
    for (string_const_ref name = next_token(line, at); !name.empty(); name = next_token(line, at)) {
      address& entry = out.emplace_back(parsed);
      entry.host_name = name;
    }
  }
}

hosts_file_reader::status hosts_file_reader::reload(array<address>& table, wstring_const_ref path) {
  // A stamp belongs to one path; without the reset, a new file could pass for unchanged.
  if (path_.ref() != path) {
    path_ = stable_wstring(path);
    last_modified_ = 0;
  }
  if (path.empty()) {
    table.clear();
    return loaded;
  }
  u32 code = 0;
  const i64 stamp = last_modified_;
  filesystem2::file::handle file = filesystem2::file::open_if_modified(
      path, filesystem2::file::open_existing | filesystem2::file::read_access | filesystem2::file::share_read,
      last_modified_, &code);
  if (code == 0 && !file) return unchanged;
  if (code != 0) {
    // Puts back the stamp from before the attempt, so a failed open does not affect the next
    // comparison.
    last_modified_ = stamp;
    if (auto log = incident::error(ORV_HERE)) {
      string utf8;
      utf8.append_utf16(path);
      log.append_message("orv::network::hosts_file_reader::reload\nCannot load hosts file.")
          .set_string_attribute("File Path", utf8)
          .set_attribute("Reason", filesystem2::file::open_result_base::code_text(code));
    }
    return open_failed;
  }
  const u64 size = filesystem2::file::size(file);
  // Must come before the casts below: the limit keeps the size within i32 and u32.
  throw_if(size >= max_file_bytes, "File too large.", ORV_HERE);
  array<u8> content;
  content.resize(static_cast<i32>(size));
  const u64 read = size == 0 ? 0 : filesystem2::file::read(file, content.data(), static_cast<u32>(size));
  throw_if(read != size, "Unexpected file->read() result.", ORV_HERE);
  // Parsing into a local array leaves the table whole if something throws.
  array<address> entries;
  parse(string_const_ref(reinterpret_cast<const char*>(content.data()), content.size()), entries);
  table = std::move(entries);
  if (auto log = incident::debug(ORV_HERE)) {
    string utf8;
    utf8.append_utf16(path);
    log.append_message("orv::network::hosts_file_reader::reload\nLoaded hosts file.")
        .set_string_attribute("File Path", utf8)
        .set_int_attribute("Loaded Entry Count", table.size());
  }
  return loaded;
}

void find_in_hosts(const array<address>& table, string_const_ref name, array<dns::a::record>* ipv4,
                   array<dns::aaaa::record>* ipv6) {
  for (const address& entry : table) {
    if (!string::equals_nocase(entry.host_name, name)) continue;
    if (entry.ipv4 != 0 && ipv4 != nullptr) ipv4->emplace_back().address = entry.ipv4;
    if (!is_unspecified_ipv6(entry.ipv6) && ipv6 != nullptr) {
      dns::aaaa::record& record = ipv6->emplace_back();
      for (i32 g = 0; g < 8; ++g) record.address[g] = entry.ipv6[g];
    }
  }
}

}  // namespace orv::network
