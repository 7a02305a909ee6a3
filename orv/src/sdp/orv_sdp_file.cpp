/*
 * Converts the values of the file transfer attributes and of the certificate fingerprint between
 * SDP text and model records. The selector and date readers share next_item(), which cuts one
 * "name:value" item at a time off the front of the remaining text, and append_unquoted(), which
 * undoes the escaping that append_quoted() applies on writing. Readers check or build their result
 * aside and store it last, so a failed read changes nothing. The fingerprint functions work from
 * one table of hash names, and sanitized_file_name() reduces a peer's name to its last path
 * component.
 */
#include "orv_sdp_file.h"

#include <utility>

#include "orv_ascii.h"
#include "orv_base64.h"
#include "orv_mime_parameters.h"
#include "orv_sdp_text.h"

namespace orv::sdp {
namespace {

using detail::append_field;
using detail::find_byte;
using detail::skip_space;

string_const_ref trim_end(string_const_ref text) noexcept {
  i32 end = text.size();
  while (end > 0 && ascii::is_space(text[end - 1])) --end;
  return text.sub(0, end);
}

// Only the low four bits count, so a caller may pass a whole byte to get its lower digit: 0xE9
// gives "9".
char upper_hex(u32 nibble) noexcept {
  return "0123456789ABCDEF"[nibble & 15];
}

// One leading and one trailing double quote removed, "%XX" decoded.
void append_unquoted(string& out, string_const_ref text) {
  // The two quotes are removed independently, so a value with an opening quote alone still loses
  // it. The second test for empty covers a text that was a single quote.
  if (!text.empty() && text[0] == '"') text = text.sub(1);
  if (!text.empty() && text[text.size() - 1] == '"') text = text.sub(0, text.size() - 1);
  for (i32 i = 0; i < text.size(); ++i) {
    // A "%" in one of the last two places, or without two hexadecimal digits after it, is copied
    // as it stands. For "%41" the digits give 4 * 16 + 1 = 65, the byte "A".
    if (text[i] == '%' && i + 2 < text.size() && ascii::is_hex_digit(text[i + 1]) && ascii::is_hex_digit(text[i + 2])) {
      out.append(static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2])), 1);
      // With the loop's own step this passes all three bytes of the escape. The decoded byte is
      // not examined again, so "%2541" gives "%41".
      i += 2;
    } else {
      out.append(text[i], 1);
    }
  }
}

// Whether append_quoted() writes any byte of the text.
bool has_quoted_text(string_const_ref text) noexcept {
  // Must skip the same three bytes as append_quoted(): the writers ask here first, and a
  // difference would write an empty pair of quotes or drop a text that has something to write.
  for (const char c : text) {
    if (c != '\0' && c != '\n' && c != '\r') return true;
  }
  return false;
}

// How a space is written inside quotes.
enum class space_form { kept, escaped };

// RFC 5547 section 6 quotes the file name; "%" escapes whatever a quoted
// string cannot hold. A MIME parameter value sits inside the type
// selector, which ends at the next space, so its spaces are escaped too.
void append_quoted(string& out, string_const_ref text, space_form space = space_form::kept) {
  out.append("\"");
  for (const char c : text) {
    const auto byte = static_cast<u8>(c);
    if (c == '\0' || c == '\n' || c == '\r') continue;
    // A space (0x20) fails the first test and reaches the next branch, where its form decides. "%"
    // must be escaped itself, or a name holding the characters "%41" would be read back as "A".
    if (byte > 0x20 && byte <= 0x7e && c != '"' && c != '%') {
      out.append(c, 1);
    } else if (c == ' ' && space == space_form::kept) {
      out.append(c, 1);
    } else {
      const char escaped[3] = {'%', upper_hex(byte >> 4u), upper_hex(byte)};
      out.append(string_const_ref(escaped, 3));
    }
  }
  out.append("\"");
}

// One "name:value" item of a selector or date list: the name (trailing white
// space removed), the raw value (quotes included when quoted) and the text
// after it, leading white space removed.
struct list_item {
  string_const_ref name;
  string_const_ref value;
  bool quoted = false;
};

// Reads the next item from `rest`; false when no ":" is left.
bool next_item(string_const_ref& rest, list_item& item) noexcept {
  // The name is everything up to the first ":", so stray words join the next name: once "name:my
  // file size:3" has given "my", the following name is "file size", which parse_file_selector()
  // skips.
  const i32 colon = find_byte(rest, ':');
  if (colon == not_found) return false;
  item.name = trim_end(rest.sub(0, colon));
  const string_const_ref after = skip_space(rest.sub(colon + 1));
  i32 end;
  item.quoted = !after.empty() && after[0] == '"';
  if (item.quoted) {
    // The search starts behind the opening quote. Without a closing one the value is all that is
    // left, and the list ends there.
    const i32 close = find_byte(after, '"', 1);
    item.value = close == not_found ? after : after.sub(0, close + 1);
    end = close == not_found ? after.size() : close + 1;
    // Whatever follows the closing quote up to the next space is skipped.
    const i32 space = find_byte(after, ' ', end);
    end = space == not_found ? after.size() : space;
  } else {
    // An unquoted value runs to the next space and keeps its own colons, which "hash:sha-1:AA:BB"
    // needs.
    const i32 space = find_byte(after, ' ');
    end = space == not_found ? after.size() : space;
    item.value = trim_end(after.sub(0, end));
  }
  // A true result shortens the rest by at least the colon, so the callers' loops end. For name:"a
  // b" size:10 the value is "a b" with its quotes and the rest is size:10.
  rest = skip_space(after.sub(end));
  return true;
}

bool name_is(string_const_ref name, string_const_ref wanted) noexcept {
  return string::equals_nocase(name, wanted);
}

// "type/subtype;name=value;...": stores nothing unless type and subtype are
// both present.
void parse_selector_type(mime::content_type& target, string_const_ref text) {
  const i32 slash = find_byte(text, '/');
  if (slash == not_found) return;
  const i32 semicolon = find_byte(text, ';', slash);
  const string_const_ref type = trim(text.sub(0, slash));
  // A length of not_found means up to the end. In "text/plain;x=1" the slash is at 4 and the
  // semicolon at 10, so the length is 10 - 4 - 1 = 5.
  const string_const_ref subtype = trim(text.sub(slash + 1, semicolon == not_found ? not_found : semicolon - slash - 1));
  if (type.empty() || subtype.empty()) return;
  mime::content_type parsed;
  parsed.type = type;
  parsed.subtype = subtype;
  string_const_ref rest = semicolon == not_found ? string_const_ref() : text.sub(semicolon + 1);
  while (!rest.empty()) {
    const i32 equals = find_byte(rest, '=');
    const i32 end_of_name = find_byte(rest, ';');
    string_const_ref name;
    string value;
    // A ";" before the next "=" means that this name has no value: in "a;b=1" the "=" at 3 belongs
    // to b, so a is stored with an empty value.
    if (equals == not_found || (end_of_name != not_found && end_of_name < equals)) {
      // A name without value.
      name = trim(rest.sub(0, end_of_name));
      rest = end_of_name == not_found ? string_const_ref() : rest.sub(end_of_name + 1);
    } else {
      name = trim(rest.sub(0, equals));
      const string_const_ref after = skip_space(rest.sub(equals + 1));
      i32 end;
      if (!after.empty() && after[0] == '"') {
        const i32 close = find_byte(after, '"', 1);
        append_unquoted(value, close == not_found ? after : after.sub(0, close + 1));
        // The ";" that ends the parameter is looked for behind the closing quote, so one inside
        // the quotes stays part of the value.
        end = find_byte(after, ';', close == not_found ? after.size() : close + 1);
      } else {
        end = find_byte(after, ';');
        append_unquoted(value, after.sub(0, end));
      }
      rest = end == not_found ? string_const_ref() : after.sub(end + 1);
    }
    // A repeated name, compared without case, takes the later value. An empty name, as between two
    // semicolons, is dropped.
    if (!name.empty()) parsed.parameters.get_or_add_nocase(name).value = stable_string(std::move(value));
  }
  target = std::move(parsed);
}

// RFC 5547 section 5: hash:sha-1:XX:...:XX, 20 pairs.
bool parse_selector_hash(string& target, string_const_ref value) {
  constexpr i32 prefix_length = 6;
  constexpr i32 pairs = 20;
  // 20 pairs of three bytes less the last separator give 6 + 60 - 1 = 65 bytes. With the size
  // fixed, each sub() below stays inside the text; the pairs themselves are not checked to be
  // hexadecimal.
  if (value.size() != prefix_length + pairs * 3 - 1 || !detail::starts_with(value, "sha-1:")) return false;
  string digits;
  digits.reserve(pairs * 2);
  for (i32 k = 0; k < pairs; ++k) digits.append(value.sub(prefix_length + 3 * k, 2));
  target = std::move(digits);
  return true;
}

void append_upper(string& out, string_const_ref text) {
  for (const char c : text) out.append(ascii::to_upper(c), 1);
}

// Upper-case digits with ":" between every two.
void append_paired(string& out, string_const_ref digits) {
  // Cut before the pairs are formed, so a line break among the digits ends this value instead of
  // starting a new SDP line.
  digits = detail::writable_part(digits);
  for (i32 i = 0; i < digits.size(); i += 2) {
    if (i > 0) out.append(":");
    append_upper(out, digits.sub(i, 2));
  }
}

struct hash_entry {
  hash::algorithm id;
  string_literal name;
};

// One table serves both directions, so the name written for an id is also one that hash_id() maps
// back to it.
constexpr hash_entry hash_names[] = {
    {hash::algorithm::md5, "md5"},         {hash::algorithm::sha1, "sha-1"},
    {hash::algorithm::sha224, "sha-224"},  {hash::algorithm::sha256, "sha-256"},
    {hash::algorithm::sha384, "sha-384"},  {hash::algorithm::sha512, "sha-512"},
};

string_const_ref text_of(const string_literal& literal) noexcept {
  return string_const_ref(literal.data, literal.length);
}

}  // namespace

bool parse_file_selector(file_selector& target, string_const_ref value) {
  file_selector parsed;
  string_const_ref rest = skip_space(value);
  list_item item;
  while (next_item(rest, item)) {
    // The four known names all have four bytes, so a name of another length is passed over
    // together with its value.
    if (item.name.size() != 4) continue;
    if (name_is(item.name, "name")) {
      append_unquoted(parsed.name, item.value);
    } else if (name_is(item.name, "size")) {
      parsed.size = item.value;
    } else if (name_is(item.name, "type")) {
      parse_selector_type(parsed.type, item.value);
    } else if (name_is(item.name, "hash")) {
      parse_selector_hash(parsed.hash, item.value);
    }
  }
  // The type and hash readers may leave their fields empty, so a selector with nothing usable in
  // it, such as "type:text" alone, fails here and the old target stays.
  if (parsed.name.empty() && parsed.size.empty() && parsed.type.type.empty() && parsed.type.subtype.empty() &&
      parsed.hash.empty()) {
    return false;
  }
  target = std::move(parsed);
  return true;
}

bool parse_file_date(file_date& target, string_const_ref value) {
  file_date parsed;
  string_const_ref rest = skip_space(value);
  list_item item;
  // Unlike the selector loop this one runs until the text is used up, so a remainder without ":"
  // is an error and not simply the end.
  while (!rest.empty()) {
    if (!next_item(rest, item) || !item.quoted) return false;
    // RFC 5547 section 7: date-param = "creation:" DQUOTE date-time DQUOTE
    // and the same for modification and read. The writer escapes "%" (and
    // what a quoted string cannot hold), so the reader decodes it: a date
    // read and written again stays the same text.
    string date;
    append_unquoted(date, item.value);
    // A view into date, valid only until the end of this round.
    string_const_ref trimmed = trim(date);
    if (name_is(item.name, "creation")) {
      parsed.creation = trimmed;
    } else if (name_is(item.name, "modification")) {
      parsed.modification = trimmed;
    } else if (name_is(item.name, "read")) {
      parsed.read = trimmed;
    }
  }
  if (parsed.creation.empty() && parsed.modification.empty() && parsed.read.empty()) return false;
  target = std::move(parsed);
  return true;
}

bool parse_file_range(file_range& target, string_const_ref value) {
  // The first "-" divides, so "1-2-3" gives "1" and "2-3"; neither part has to be a number.
  const i32 dash = find_byte(value, '-');
  if (dash == not_found) return false;
  const string_const_ref start = trim(value.sub(0, dash));
  const string_const_ref stop = trim(value.sub(dash + 1));
  // Both parts are tested before the first store, so a refused range leaves no mix of a new start
  // and an old stop.
  if (start.empty() || stop.empty()) return false;
  target.start = start;
  target.stop = stop;
  return true;
}

bool parse_fingerprint(fingerprint& target, string_const_ref value) {
  // Without a space the name takes the whole value and pairs stays empty, which the size test
  // below refuses.
  const i32 space = find_byte(value, ' ');
  const string_const_ref name = trim(value.sub(0, space));
  const string_const_ref pairs = space == not_found ? string_const_ref() : trim(value.sub(space + 1));
  // n pairs with n - 1 separators take 3 * n - 1 bytes: 59 for the 20 pairs of sha-1, 95 for the
  // 32 pairs of sha-256. The test makes each sub(i, 2) below a full pair.
  if (name.empty() || pairs.size() < 2 || (pairs.size() + 1) % 3 != 0) return false;
  string digits;
  digits.reserve((pairs.size() + 1) / 3 * 2);
  for (i32 i = 0; i < pairs.size(); i += 3) digits.append(pairs.sub(i, 2));
  target.hash_function = name;
  target.value = std::move(digits);
  return true;
}

void file_selector_text(string& out, const file_selector& selector) {
  bool first = true;
  // Called before an item is written, not after, so skipped items leave no double or trailing
  // space.
  const auto separate = [&]() {
    if (!first) out.append(" ");
    first = false;
  };
  if (has_quoted_text(selector.name)) {
    separate();
    out.append("name:");
    append_quoted(out, selector.name);
  }
  if (detail::has_text(selector.size)) {
    separate();
    out.append("size:");
    append_field(out, selector.size);
  }
  if (detail::has_text(selector.type.type) || detail::has_text(selector.type.subtype)) {
    separate();
    out.append("type:");
    append_field(out, selector.type.type);
    out.append("/");
    append_field(out, selector.type.subtype);
    for (i32 i = 0; i < selector.type.parameters.size(); ++i) {
      out.append(";");
      append_field(out, selector.type.parameters.pair(i).key);
      out.append("=");
      append_quoted(out, selector.type.parameters.pair(i).value, space_form::escaped);
    }
  }
  // parse_selector_hash() accepts exactly 20 pairs, so a hash of another length is left out rather
  // than written in a form the reader ignores. The length is that of the part append_paired() will
  // write.
  if (detail::writable_part(selector.hash).size() == 40) {
    separate();
    out.append("hash:sha-1:");
    append_paired(out, selector.hash);
  }
}

void file_date_text(string& out, const file_date& date) {
  // Pointers into the caller's record, so no string is copied; the order here is the order on the
  // line.
  const struct {
    const char* name;
    const string* value;
  } dates[] = {{"creation:", &date.creation}, {"modification:", &date.modification}, {"read:", &date.read}};
  bool first = true;
  for (const auto& d : dates) {
    if (!has_quoted_text(*d.value)) continue;
    if (!first) out.append(" ");
    first = false;
    out.append(d.name);
    append_quoted(out, *d.value);
  }
}

void fingerprint_text(string& out, const fingerprint& value) {
  append_field(out, value.hash_function);
  out.append(" ");
  append_paired(out, value.value);
}

void file_disposition_text(string& out, const mime::content_disposition& disposition) {
  append_field(out, disposition.value);
  mime::hidden::format_parameters(out, disposition.parameters);
}

hash::algorithm hash_id(string_const_ref name) noexcept {
  for (const hash_entry& entry : hash_names) {
    if (string::equals_nocase(name, text_of(entry.name))) return entry.id;
  }
  return hash::algorithm::unspecified;
}

string_const_ref hash_name(hash::algorithm id) noexcept {
  for (const hash_entry& entry : hash_names) {
    if (entry.id == id) return text_of(entry.name);
  }
  return string_const_ref();
}

// The digits are stored without separators, as parse_fingerprint() stores them; fingerprint_text()
// adds the colons. An id without a name in the table gives an empty hash function, and the written
// value could then not be read back.
fingerprint make_fingerprint(hash::algorithm id, array_const_ref<u8> digest) {
  fingerprint result;
  result.hash_function = hash_name(id);
  hex::encode_append(result.value, digest, hex::upper);
  return result;
}

// Leaves the other media attributes, such as ICE, crypto and setup, as they are. The parts are
// cleared one by one, so a new field of the file attributes must be added here or it survives the
// call.
void media_attributes::clear_msrp_attributes() noexcept {
  path.clear();
  accept_types.clear();
  accept_wrapped_types.clear();
  file.selector.name = string();
  file.selector.size = string();
  file.selector.type.type = string();
  file.selector.type.subtype = string();
  file.selector.type.parameters.clear();
  file.selector.hash = string();
  file.disposition.value = string();
  file.disposition.parameters.clear();
  file.transfer_id = string();
  file.icon = string();
  file.range = file_range();
  file.date = file_date();
}

string file_selector::sanitized_file_name() const {
  // The last path component: a peer's "../../x" or "C:\x" must not pick the
  // folder the file lands in.
  string_const_ref leaf = name;
  // Runs from the last byte down to 0 and stops at the first separator it meets. Both kinds of
  // slash count on every platform, and a name that ends in one gives an empty result.
  for (i32 i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') {
      leaf = name.ref().sub(i + 1);
      break;
    }
  }
  string kept;
  for (const char c : leaf) {
    const auto byte = static_cast<u8>(c);
    // Bytes from 0x80 on stay, so UTF-8 names keep their letters.
    if (byte < 0x20 || byte == 0x7f) continue;
    kept.append(c, 1);
  }
  // A view into kept: trimming and cutting only move its ends, and kept must not change before the
  // final copy.
  string_const_ref result = kept.ref();
  while (!result.empty() && result[0] == ' ') result = result.sub(1);
  while (!result.empty() && result[result.size() - 1] == ' ') result = result.sub(0, result.size() - 1);
  // NAME_MAX on common file systems; never end inside a UTF-8 sequence.
  constexpr i32 max_bytes = 255;
  if (result.size() > max_bytes) {
    // result[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // would split a character, so it moves left: with a two-byte letter at 254 and 255, end goes
    // from 255 to 254 and the whole letter is left out.
    i32 end = max_bytes;
    while (end > 0 && (static_cast<u8>(result[end]) & 0xC0u) == 0x80u) --end;
    result = result.sub(0, end);
  }
  // Tested after trimming, so ".." with spaces around it is caught as well. The caller must be
  // ready for an empty name.
  if (result == "." || result == "..") return string();
  return string(result);
}

}  // namespace orv::sdp
