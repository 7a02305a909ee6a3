// orv_sdp_model.h: `orv::sdp::session_description`, the in-memory form of one
// SDP document (RFC 4566 / RFC 8866), and its parts. The parser
// (orv_sdp_parser.h) fills it, the writer (orv_sdp_writer.h) turns it back
// into text; calls, the media session and the Jingle code work on it only.
//
// Values stay the texts they had on the wire: ports, payload types,
// priorities, times and counts are never converted. Only the attributes named
// below are lifted into typed fields; every other attribute line is kept
// verbatim in `other`, in document order, so nothing a peer sent is lost.
// An attribute that was lifted is never also kept in `other`. The model has
// no field for a session-level i=, u=, e=, p=, b=, r=, z= or k= line.
//
// Text maps (`text_map`) stay sorted by key, bytes compared unsigned with the
// shorter text first on a common prefix ("10" before "9"), one entry per key.
// Group maps stay sorted by semantics compared after ASCII lower-casing (as
// signed bytes), at most one group per semantics ignoring case; a group keeps
// the spelling that created it. SSRC maps are sorted as text maps.
//
// Nothing in the model is validated; every field starts empty, enumerations
// at `none`, flags false, owned pointers null. Entries of `media`, `timings`,
// `connections` and `crypto` are never null.
//
// Copies are deep; `==` compares every kept field strictly (order of lists
// and raw attributes included; hash names, group semantics, MIME names and
// the file disposition ignoring ASCII case), so a re-sent offer can be told
// from a new one.
//
// Owns: a document owns everything reachable from it. Texts are wiped when
//   released; a key parameter overwrites its key bytes with spaces first.
// Thread: thread-compatible; a document belongs to one thread at a time.
// Errors: allocation failure throws (`orv::out_of_memory_exception` for
//   owned objects, std::bad_alloc for text storage); arrays past their limit
//   throw "Requested capacity too large". Nothing else fails.
#pragma once

#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_mime.h"
#include "orv_small_string_map.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::sdp {

// Format, SSRC or stream identifier to a text, sorted by key.
using text_map = array_map<string, string>;
using text_list = array<string>;

struct origin {
  string username;
  string session_id;
  string session_version;
  string network_type;
  string address_type;
  string address;
};

// A c= line (or the address part of a=rtcp). `address` keeps any TTL or
// address-count suffix ("233.252.0.1/64").
struct connection {
  string network_type;
  string address_type;
  string address;
};

// A new empty connection for `connection`, `connections` or `rtcp_connection`.
auto_ptr<connection> new_connection();

struct timing {
  string start_time;
  string stop_time;
};

// a=inactive / sendonly / recvonly / sendrecv; `none`: no such attribute.
enum class direction : u32 { none = 0, inactive = 1, sendonly = 2, recvonly = 3, sendrecv = 4 };
// a=setup (RFC 4145); `none`: no such attribute.
enum class setup : u32 { none = 0, active = 1, passive = 2, actpass = 3, holdconn = 4 };

// "inactive" ... "sendrecv"; "setup:active" ... "setup:holdconn" (whole
// attribute texts). Any other value, `none` included, gives an empty text.
string_const_ref direction_name(direction value) noexcept;
string_const_ref setup_name(setup value) noexcept;
// The whole text equals the value's name ignoring ASCII case; false for
// `none` (so " sendrecv" or "setup: active" match nothing).
bool direction_matches(string_const_ref text, direction value) noexcept;
bool setup_matches(string_const_ref text, setup value) noexcept;

// RFC 4572 / RFC 8122 certificate fingerprint: the hash name as received
// ("sha-256", compared ignoring case) and the hexadecimal digits without
// separators. Absent when both texts are empty.
struct fingerprint {
  string hash_function;
  string value;

  bool empty() const noexcept { return hash_function.empty() && value.empty(); }
};

// One a=group (RFC 5888), a=msid-semantic or a=ssrc-group (RFC 5576) entry.
struct group {
  stable_string semantics;
  text_list ids;
};

struct group_map {
  array<group> groups;

  // The identifiers of the group whose semantics equals `semantics` ignoring
  // ASCII case; a group with that spelling and no identifiers is inserted at
  // its sorted place first when there is none. The reference stays valid
  // until the next insertion.
  text_list& get(string_const_ref semantics);
  // The group, or null.
  const group* find(string_const_ref semantics) const noexcept;
  i32 size() const noexcept { return groups.size(); }
  bool empty() const noexcept { return groups.empty(); }
};

// What the a=ssrc lines (RFC 5576) say of one source.
struct ssrc_description {
  string cname;    // from "cname:"
  text_map msid;   // from "msid:": stream identifier to application data
  text_list other; // every other source attribute, name and value as written
};

struct ssrc_map {
  struct entry {
    string ssrc;
    ssrc_description description;
  };
  array<entry> entries;

  // The description of the SSRC (exact bytes), inserted empty at its sorted
  // place when absent. The reference stays valid until the next insertion.
  ssrc_description& get(string_const_ref ssrc);
  // The description, or null.
  const ssrc_description* find(string_const_ref ssrc) const noexcept;
  i32 size() const noexcept { return entries.size(); }
  bool empty() const noexcept { return entries.empty(); }
};

struct ice_credentials {
  string ufrag;
  string pwd;
};

// One a=candidate line (RFC 5245 / RFC 8839), every field as text.
struct candidate {
  string foundation;
  string component;
  string transport;
  string priority;
  string address;
  string port;
  string type;             // the token after "typ"
  string related_address;  // after "raddr"; empty when absent
  string related_port;     // after "rport"; empty when absent
  small_string_map extensions;  // further name/value pairs, first-seen order
};

// One triple of a=remote-candidates.
struct remote_candidate {
  string component;
  string address;
  string port;
};

// The ten fields of an a=legacy-candidate line, neither read nor checked.
struct legacy_candidate {
  static constexpr i32 field_count = 10;
  string fields[field_count];
};

struct media_ice {
  array<candidate> candidates;
  array<remote_candidate> remote_candidates;
  ice_credentials credentials;
  text_list options;
  bool mismatch = false;  // a=ice-mismatch
};

// One RFC 4568 key parameter: the decoded master key and salt, and the
// optional lifetime and MKI texts (empty when absent).
struct key_param {
  string key_salt;
  string lifetime;
  string mki;
  string mki_length;

  key_param() = default;
  key_param(const key_param&) = default;
  key_param(key_param&&) noexcept = default;
  key_param& operator=(const key_param&) = default;
  key_param& operator=(key_param&&) noexcept = default;
  // Overwrites every key byte with a space before the text is released.
  ~key_param();
};

struct crypto_session_params {
  string kdr;
  string wsh;
  string fec_order;
  array<key_param> fec_key;
  text_list other;  // every further session parameter as written

  // `other` holds exactly that word (case matters).
  bool unauthenticated_srtp() const noexcept;
  bool unencrypted_srtcp() const noexcept;
  bool unencrypted_srtp() const noexcept;
};

// One a=crypto line (RFC 4568 SDES).
struct crypto {
  string tag;
  string suite;
  array<key_param> key_params;
  crypto_session_params session_params;
};

// RFC 5547 file selector. `name` is the name as the peer sent it (quotes
// removed, percent-escapes decoded, nothing else changed); a file written to
// disk takes its name from sanitized_file_name(), never from `name`.
struct file_selector {
  string name;
  string size;
  mime::content_type type;
  string hash;  // SHA-1 as 40 hexadecimal digits; any other length is not written

  file_selector() = default;
  file_selector(const file_selector& other);
  file_selector(file_selector&&) noexcept = default;
  file_selector& operator=(const file_selector& other);
  file_selector& operator=(file_selector&&) noexcept = default;

  // A name that is safe as the last component of a local path: the part
  // after the last "/" or "\", without control bytes (below 0x20, and 0x7f),
  // trimmed of spaces, at most 255 bytes (never splitting a UTF-8
  // sequence). Empty when nothing usable remains (also for "." and ".."):
  // the caller then chooses a name of its own.
  string sanitized_file_name() const;
};

struct file_range {
  string start;
  string stop;
};

struct file_date {
  string creation;
  string modification;
  string read;
};

struct file_attributes {
  file_selector selector;
  mime::content_disposition disposition;
  string transfer_id;
  string icon;
  file_range range;
  file_date date;
};

struct media_attributes {
  sdp::fingerprint fingerprint;
  text_map fmtp;  // format to its parameter text
  media_ice ice;
  array<legacy_candidate> legacy_candidates;
  sdp::direction direction = sdp::direction::none;
  string maxptime;
  string mid;
  text_map msid;  // stream identifier to application data
  text_list path;
  text_list accept_types;
  text_list accept_wrapped_types;
  file_attributes file;
  string ptime;
  string rtcp_port;
  auto_ptr<connection> rtcp_connection;  // null when a=rtcp carries only a port
  bool rtcp_mux = false;
  text_map rtpmap;  // format to "name/rate[/channels]" as written
  auto_ptr_array<sdp::crypto> crypto;
  sdp::setup setup = sdp::setup::none;
  ssrc_map ssrcs;
  group_map ssrc_groups;
  text_list other;  // every other a= line of the section, after "a="

  media_attributes();
  media_attributes(const media_attributes& other);
  media_attributes(media_attributes&&) noexcept;
  media_attributes& operator=(const media_attributes& other);
  media_attributes& operator=(media_attributes&&) noexcept;
  ~media_attributes();

  // Empties `path`, `accept_types`, `accept_wrapped_types` and every part of
  // `file`.
  void clear_msrp_attributes() noexcept;
};

struct session_attributes {
  sdp::fingerprint fingerprint;
  group_map groups;
  bool ice_lite = false;
  sdp::ice_credentials ice_credentials;
  text_list ice_options;
  sdp::direction direction = sdp::direction::none;
  group_map msid_semantics;  // "WMS" to stream identifiers
  sdp::setup setup = sdp::setup::none;
  text_list other;  // every other session-level a= line, after "a="
};

// One m= section.
struct media_description {
  string media;       // "audio", "video", "message", ...
  string port;
  string port_count;  // after "/" in the port field; empty when absent
  string protocol;    // "RTP/AVP", "UDP/TLS/RTP/SAVPF", "TCP/MSRP", ...
  text_list formats;
  string title;       // i=
  auto_ptr_array<connection> connections;
  media_attributes attributes;

  media_description() = default;
  media_description(const media_description& other);
  media_description(media_description&&) noexcept = default;
  media_description& operator=(const media_description& other);
  media_description& operator=(media_description&&) noexcept = default;
};

struct session_description {
  string version;
  sdp::origin origin;
  string session_name;
  auto_ptr<sdp::connection> connection;  // null without a session c= line
  auto_ptr_array<timing> timings;
  session_attributes attributes;
  auto_ptr_array<media_description> media;

  session_description();
  session_description(const session_description& other);
  session_description(session_description&&) noexcept;
  session_description& operator=(const session_description& other);
  session_description& operator=(session_description&&) noexcept;
  ~session_description();

  void swap(session_description& other) noexcept;
};

// Field-by-field comparison; see the file comment for what ignores case.
bool operator==(const connection& a, const connection& b) noexcept;
bool operator==(const timing& a, const timing& b) noexcept;
bool operator==(const fingerprint& a, const fingerprint& b) noexcept;
bool operator==(const group_map& a, const group_map& b) noexcept;
bool operator==(const ssrc_map& a, const ssrc_map& b) noexcept;
bool operator==(const candidate& a, const candidate& b) noexcept;
bool operator==(const remote_candidate& a, const remote_candidate& b) noexcept;
bool operator==(const legacy_candidate& a, const legacy_candidate& b) noexcept;
bool operator==(const media_ice& a, const media_ice& b) noexcept;
bool operator==(const key_param& a, const key_param& b) noexcept;
bool operator==(const crypto& a, const crypto& b) noexcept;
bool operator==(const file_attributes& a, const file_attributes& b) noexcept;
bool operator==(const media_attributes& a, const media_attributes& b) noexcept;
bool operator==(const session_attributes& a, const session_attributes& b) noexcept;
bool operator==(const media_description& a, const media_description& b) noexcept;
bool operator==(const session_description& a, const session_description& b) noexcept;

}  // namespace orv::sdp
