/*
 * Turns SDP text into a `session_description`. `parse` cuts the text at line breaks and hands each
 * type letter and value to a `line_machine`, which checks the order of lines by its state and
 * writes into a local document. Attribute lines are matched by prefix and passed to readers, and
 * those that no branch claims are kept raw. A line out of place or a malformed o=, c=, t= or m=
 * line rejects the text, while an attribute value that cannot be read does not. The caller's
 * document is replaced only after the last line and the final address check have passed.
 */
#include "orv_sdp_parser.h"

#include <utility>

#include "orv_sdp_attributes.h"
#include "orv_sdp_crypto.h"
#include "orv_sdp_file.h"
#include "orv_sdp_ice.h"
#include "orv_sdp_text.h"

namespace orv::sdp {
namespace {

using detail::find_byte;
using detail::starts_with;
using detail::value_after;

// States of the line machine. Each names the line types it accepts; a type
// it does not accept passes to the next state in this order, which sees the
// same line (so an optional line may be absent), until a state accepts it or
// rejects the text.
//   version            "v" only (the first line)
//   session            o s i u e p c b t r z k, any order; a -> session
//                      attributes, m -> media_title (o and s seen)
//   session_attributes a; m -> media_title
//   media_title        i -> media_connections
//   media_connections  c (repeated); leaving it checks that the stream has
//                      an address
//   media_bandwidth    b (repeated); k -> media_attributes
//   media_attributes   a (repeated); m -> media_title
// line() makes every transition (session_line() those of `session`,
// start_media() each move to media_title); finish() applies the address
// check to a text that ends inside media_title or media_connections.
// Invariant: `media` is non-empty in every media state.
enum class state { version, session, session_attributes, media_title, media_connections, media_bandwidth, media_attributes };

// Carries the position in the document from one line to the next. When line() returns false the
// target may be partly filled, so the caller has to drop it and stop feeding lines. The target is
// held by reference and must outlive the machine.
class line_machine {
 public:
  explicit line_machine(session_description& out) : out_(out) {}

  // One line: a type letter, "=" and the value. False rejects the text.
  bool line(char type, string_const_ref value);
  // After the last line.
  bool finish() const noexcept;

 private:
  bool session_line(char type, string_const_ref value);
  bool start_media(string_const_ref value);
  bool media_has_address() const noexcept;
  void session_attribute(string_const_ref text);
  void media_attribute(string_const_ref text);

  session_description& out_;
  state state_ = state::version;
  // Flags rather than tests for empty texts: "s=" with nothing after it is accepted and still
  // counts as the one session name.
  bool seen_origin_ = false;
  bool seen_name_ = false;
};

// Splits a value into exactly `count` fields at single spaces; the last
// field may not hold a space.
template <i32 count>
bool split_fields(string_const_ref value, string_const_ref (&fields)[count]) noexcept {
  // Two adjacent spaces give an empty field; they are not merged. With a count of 2, "0 0" finds
  // its space at 1 and yields "0" and "0"; "0" alone fails in the loop, and "0 0 1" fails at the
  // end because the last field would be "0 1". The fields are views into `value`, and after a
  // false result some may be set already and must not be used.
  i32 start = 0;
  for (i32 k = 0; k < count - 1; ++k) {
    const i32 space = find_byte(value, ' ', start);
    if (space == not_found) return false;
    fields[k] = value.sub(start, space - start);
    start = space + 1;
  }
  fields[count - 1] = value.sub(start);
  return find_byte(fields[count - 1], ' ') == not_found;
}

bool parse_connection(connection& target, string_const_ref value) {
  string_const_ref fields[3];
  // Splitting comes before the first assignment, so a refused line leaves `target` unchanged.
  if (!split_fields(value, fields)) return false;
  target.network_type = fields[0];
  target.address_type = fields[1];
  target.address = fields[2];
  return true;
}

bool line_machine::line(char type, string_const_ref value) {
  switch (state_) {
    case state::version:
      // The version text is stored without being compared with a number; only a space in it is
      // refused.
      if (type != 'v' || find_byte(value, ' ') != not_found) return false;
      out_.version = value;
      state_ = state::session;
      return true;
    case state::session:
      return session_line(type, value);
    case state::session_attributes:
      // The first a= line closed the session block, so a t= or c= line arriving here before any m=
      // rejects the text.
      if (type == 'a') {
        session_attribute(value);
        return true;
      }
      if (type == 'm') return start_media(value);
      return false;
    case state::media_title:
      if (type == 'i') {
        // The last entry of `media` is the section being read, because start_media() appends
        // before it enters a media state.
        out_.media[out_.media.size() - 1]->title = value;
        state_ = state::media_connections;
        return true;
      }
      [[fallthrough]];
    case state::media_connections:
      if (type == 'c') {
        auto_ptr<connection> c = new_connection();
        if (!parse_connection(*c, value)) return false;
        out_.media[out_.media.size() - 1]->connections.push_back(std::move(c));
        // Needed when arriving from media_title: an i= line after the first c= is then no longer
        // accepted.
        state_ = state::media_connections;
        return true;
      }
      // Runs for the first line that is not a c= line, even the next m=, so a section is checked
      // before another one is appended behind it.
      if (!media_has_address()) return false;
      [[fallthrough]];
    case state::media_bandwidth:
      // The state moves on before the type is tested. A c= line after b= therefore finds no state
      // that takes it.
      state_ = state::media_bandwidth;
      if (type == 'b') return true;
      // Moving past the bandwidth state allows one k= line at most and no b= line after it.
      if (type == 'k') {
        state_ = state::media_attributes;
        return true;
      }
      [[fallthrough]];
    case state::media_attributes:
      state_ = state::media_attributes;
      if (type == 'a') {
        media_attribute(value);
        return true;
      }
      if (type == 'm') return start_media(value);
      return false;
  }
  return false;
}

bool line_machine::session_line(char type, string_const_ref value) {
  switch (type) {
    case 'o': {
      string_const_ref fields[6];
      // A second o= line is refused before its value is looked at.
      if (seen_origin_ || !split_fields(value, fields)) return false;
      origin& o = out_.origin;
      o.username = fields[0];
      o.session_id = fields[1];
      o.session_version = fields[2];
      o.network_type = fields[3];
      o.address_type = fields[4];
      o.address = fields[5];
      seen_origin_ = true;
      return true;
    }
    case 's':
      if (seen_name_) return false;
      out_.session_name = value;
      seen_name_ = true;
      return true;
    case 'c': {
      // The owned pointer doubles as the "already seen" mark, so it is set only once the line has
      // been parsed in full.
      if (out_.connection) return false;
      auto_ptr<connection> c = new_connection();
      if (!parse_connection(*c, value)) return false;
      out_.connection = std::move(c);
      return true;
    }
    case 't': {
      string_const_ref fields[2];
      if (!split_fields(value, fields)) return false;
      auto_ptr<timing> t = make_auto<timing>();
      t->start_time = fields[0];
      t->stop_time = fields[1];
      // t= may repeat; each line adds an entry, in document order.
      out_.timings.push_back(std::move(t));
      return true;
    }
    // Accepted in this state without looking at the value, and nothing of them is stored.
    case 'i':
    case 'u':
    case 'e':
    case 'p':
    case 'b':
    case 'r':
    case 'z':
    case 'k':
      return true;
    case 'a':
      // Both mandatory lines must come before the first attribute, since the next state takes
      // neither o= nor s=.
      if (!seen_origin_ || !seen_name_) return false;
      state_ = state::session_attributes;
      session_attribute(value);
      return true;
    case 'm':
      return seen_origin_ && seen_name_ && start_media(value);
    default:
      return false;
  }
}

bool line_machine::start_media(string_const_ref value) {
  // m=<media> <port>[/<count>] <proto> <fmt> ...
  const i32 first = find_byte(value, ' ');
  // Three spaces are required. For "audio 49170/2 RTP/AVP 0 8" they are found at 5, 13 and 21,
  // which gives port "49170", count "2", protocol "RTP/AVP" and the formats "0" and "8".
  if (first == not_found) return false;
  const i32 second = find_byte(value, ' ', first + 1);
  if (second == not_found) return false;
  const i32 third = find_byte(value, ' ', second + 1);
  if (third == not_found) return false;
  auto_ptr<media_description> m = make_auto<media_description>();
  m->media = value.sub(0, first);
  const string_const_ref port = value.sub(first + 1, second - first - 1);
  const i32 slash = find_byte(port, '/');
  // Without a slash, `not_found` is passed as the length and stands for the rest of the text, so
  // the whole field becomes the port.
  m->port = port.sub(0, slash);
  if (slash != not_found) m->port_count = port.sub(slash + 1);
  m->protocol = value.sub(second + 1, third - second - 1);
  split(m->formats, value.sub(third + 1), " ", not_found);
  // Appending comes before the state change, which keeps `media` non-empty in the media states.
  out_.media.push_back(std::move(m));
  state_ = state::media_title;
  return true;
}

bool line_machine::media_has_address() const noexcept {
  const media_description& m = *out_.media[out_.media.size() - 1];
  // A session-level c= line serves every section that has none of its own. Port "0" marks a stream
  // that is refused or switched off, which needs no address.
  return !m.connections.empty() || out_.connection || m.port.ref() == "0";
}

bool line_machine::finish() const noexcept {
  // In the later media states line() has already made this check on leaving media_connections.
  if (state_ == state::media_title || state_ == state::media_connections) return media_has_address();
  return true;
}

// A template because the session and media attribute structs share these two fields but no base.
// The loop relies on both enumerations using 1 to 4 for their real values and must grow with them;
// `none` is skipped. "setup:actpass" matches at 3. A repeated attribute overwrites the earlier
// one.
template <class Attributes>
bool direction_or_setup(Attributes& target, string_const_ref text) noexcept {
  for (u32 value = 1; value <= 4; ++value) {
    if (direction_matches(text, static_cast<direction>(value))) {
      target.direction = static_cast<direction>(value);
      return true;
    }
    if (setup_matches(text, static_cast<setup>(value))) {
      target.setup = static_cast<setup>(value);
      return true;
    }
  }
  return false;
}

// The numbers passed along are prefix lengths, colon included (8 for "ice-pwd:"), and must change
// with the prefix. Attributes that have a reader only at media level, such as "mid:", end up in
// `other` here.
void line_machine::session_attribute(string_const_ref text) {
  session_attributes& a = out_.attributes;
  if (starts_with(text, "fingerprint:")) {
    (void)parse_fingerprint(a.fingerprint, value_after(text, 12));
  } else if (starts_with(text, "group:")) {
    parse_group(a.groups, text, "group:");
  } else if (text == "ice-lite") {
    a.ice_lite = true;
  } else if (starts_with(text, "ice-options:")) {
    parse_ice_options(a.ice_options, text);
  } else if (starts_with(text, "ice-pwd:")) {
    a.ice_credentials.pwd = text.sub(8);
  } else if (starts_with(text, "ice-ufrag:")) {
    a.ice_credentials.ufrag = text.sub(10);
  } else if (starts_with(text, "msid-semantic:")) {
    parse_msid_semantic(a.msid_semantics, text);
  } else if (!direction_or_setup(a, text)) {
    a.other.push_back(string(text));
  }
}

// The media-level attributes with a reader, by first letter; the rest of
// media_attribute() handles direction, setup, MSRP and raw lines.
bool known_media_attribute(media_description& media, string_const_ref text) {
  // True means the line is claimed, even if its value could not be read; false lets the caller try
  // its own matches. That is why "sendrecv", "setup:" and "path:" fall out of their letter's case
  // with false. An empty text has no first byte to read and takes the default case.
  media_attributes& a = media.attributes;
  switch (text.empty() ? '\0' : text[0]) {
    case 'c':
      if (starts_with(text, "candidate:")) {
        candidate parsed;
        // A candidate that does not parse is skipped, yet the line still counts as claimed and
        // does not reach `other`.
        if (parse_candidate(parsed, text)) a.ice.candidates.push_back(std::move(parsed));
        return true;
      }
      if (starts_with(text, "crypto:")) {
        auto_ptr<crypto> parsed = make_auto<crypto>();
        // Ownership moves into the list only on success; otherwise the object is released at the
        // end of this block.
        if (parse_crypto(*parsed, text)) a.crypto.push_back(std::move(parsed));
        return true;
      }
      return false;
    case 'f':
      if (starts_with(text, "file-date:")) {
        (void)parse_file_date(a.file.date, value_after(text, 10));
      } else if (starts_with(text, "file-disposition:")) {
        a.file.disposition.value = value_after(text, 17);
      } else if (starts_with(text, "file-icon:")) {
        a.file.icon = value_after(text, 10);
      } else if (starts_with(text, "file-range:")) {
        (void)parse_file_range(a.file.range, value_after(text, 11));
      } else if (starts_with(text, "file-selector:")) {
        (void)parse_file_selector(a.file.selector, value_after(text, 14));
      } else if (starts_with(text, "file-transfer-id:")) {
        a.file.transfer_id = value_after(text, 17);
      } else if (starts_with(text, "fingerprint:")) {
        (void)parse_fingerprint(a.fingerprint, value_after(text, 12));
      } else if (starts_with(text, "fmtp:")) {
        parse_fmtp(a, text);
      } else {
        return false;
      }
      return true;
    case 'i':
      if (text == "ice-mismatch") {
        a.ice.mismatch = true;
      } else if (starts_with(text, "ice-options:")) {
        parse_ice_options(a.ice.options, text);
      } else if (starts_with(text, "ice-pwd:")) {
        a.ice.credentials.pwd = text.sub(8);
      } else if (starts_with(text, "ice-ufrag:")) {
        a.ice.credentials.ufrag = text.sub(10);
      } else {
        return false;
      }
      return true;
    case 'l':
      if (!starts_with(text, "legacy-candidate:")) return false;
      parse_legacy_candidate(a.legacy_candidates, text);
      return true;
    case 'p':
      if (!starts_with(text, "ptime:")) return false;
      a.ptime = value_after(text, 6);
      return true;
    case 'm':
      if (starts_with(text, "maxptime:")) {
        parse_maxptime(a, text);
      } else if (starts_with(text, "mid:")) {
        parse_mid(a, text);
      } else if (starts_with(text, "msid:")) {
        parse_msid_value(a.msid, text);
      } else {
        return false;
      }
      return true;
    case 'r':
      if (starts_with(text, "remote-candidates:")) {
        parse_remote_candidates(a.ice, text);
      } else if (starts_with(text, "rtcp:")) {
        parse_rtcp(a, text);
      } else if (text == "rtcp-mux") {
        a.rtcp_mux = true;
      } else if (starts_with(text, "rtpmap:")) {
        parse_rtpmap(a, text);
      } else {
        return false;
      }
      return true;
    case 's':
      // The colon in the prefix keeps "ssrc:" from matching "ssrc-group:", so the order of these
      // tests does not matter.
      if (starts_with(text, "ssrc:")) {
        parse_ssrc(a.ssrcs, text);
      } else if (starts_with(text, "ssrc-group:")) {
        parse_group(a.ssrc_groups, text, "ssrc-group:");
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

bool ends_with(string_const_ref text, string_const_ref suffix) noexcept {
  // The length test has to come first, or the subtraction would give a negative start. For
  // "TCP/MSRP" it is 8 - 5 = 3, and the rest is "/MSRP".
  return text.size() >= suffix.size() && text.sub(text.size() - suffix.size()) == suffix;
}

void line_machine::media_attribute(string_const_ref text) {
  media_description& media = *out_.media[out_.media.size() - 1];
  // Order matters: the raw list at the end is reached only by lines that no earlier test has
  // claimed.
  if (known_media_attribute(media, text) || direction_or_setup(media.attributes, text)) return;
  // RFC 4975 section 8: path and accept types belong to MSRP streams only.
  if (ends_with(media.protocol, "/MSRP")) {
    if (starts_with(text, "accept-types:")) {
      parse_accept_types(media.attributes, text);
      return;
    }
    if (starts_with(text, "accept-wrapped-types:")) {
      parse_accept_wrapped_types(media.attributes, text);
      return;
    }
    if (starts_with(text, "path:")) {
      parse_path(media.attributes, text);
      return;
    }
  }
  // On a stream that is not MSRP, "path:" and the accept lists land here as raw text.
  media.attributes.other.push_back(string(text));
}

}  // namespace

bool parse(session_description& target, string_const_ref text) {
  if (text.empty()) return false;
  // Filled in place of `target`, so a rejected text or an exception from an allocation leaves the
  // caller's document untouched.
  session_description parsed;
  line_machine machine(parsed);
  const char* const data = text.data();
  const i32 size = text.size();
  i32 at = 0;
  while (at < size) {
    const char c = data[at];
    // CR, LF and CRLF all end a line, and blank lines are skipped because each break byte is
    // passed over singly.
    if (c == '\r' || c == '\n') {
      ++at;
      continue;
    }
    i32 end = at;
    while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
    // The type letter must be followed at once by "=".
    if (end - at < 2 || data[at + 1] != '=') return false;
    // For "v=0" at offset 0, `end` is 3 and the value is the single byte at 2. "s=" gives an empty
    // value.
    if (!machine.line(c, string_const_ref(data + at + 2, end - at - 2))) return false;
    at = end;
  }
  if (!machine.finish()) return false;
  // The previous content of `target` ends up in `parsed` and is released on return.
  target.swap(parsed);
  return true;
}

}  // namespace orv::sdp
