/*
 * Gives the SDP model records their deep copies, comparisons and lookups by key. Parts owned
 * through pointers are copied object by object, so a copy shares none of them with its source;
 * copy assignment builds the whole copy first and then moves it in, so a failed allocation leaves
 * the old value. The comparisons descend from session to media to attributes, in list order, and
 * ignore case only for certain names and tokens. group_map and ssrc_map are kept sorted by their
 * get() methods, whose binary searches rely on that order.
 */
#include "orv_sdp_model.h"

#include <utility>

namespace orv::sdp {
namespace {

// Indexed by the numeric value of the direction, so the order must follow the enumerators.
constexpr string_literal direction_names[] = {"", "inactive", "sendonly", "recvonly", "sendrecv"};
// These hold the whole attribute text with its "setup:" prefix, so setup_matches() must be given
// "setup:active" and not "active".
constexpr string_literal setup_names[] = {"", "setup:active", "setup:passive", "setup:actpass", "setup:holdconn"};

string_const_ref name_in(const string_literal (&names)[5], u32 value) noexcept {
  // Covers an enumeration value cast from a number outside the table. The 5 must change together
  // with the array size in the parameter.
  if (value >= 5) return string_const_ref();
  return string_const_ref(names[value].data, names[value].length);
}

// Null elements are copied as null, so the copy has the same size and the same positions as the
// source. The target is emptied first, so the two must not be the same array.
template <class T>
void copy_owned(auto_ptr_array<T>& to, const auto_ptr_array<T>& from) {
  to.clear();
  for (const T* item : from) {
    if (item == nullptr) {
      to.push_back(auto_ptr<T>());
    } else {
      to.push_back(make_auto<T>(*item));
    }
  }
}

// The old object is released before the new one is made, so the target must not be the source.
template <class T>
void copy_owned(auto_ptr<T>& to, const auto_ptr<T>& from) {
  to.reset();
  if (from) to = make_auto<T>(*from);
}

// Both null, or both present and equal.
template <class T>
bool equal_owned(const T* a, const T* b) noexcept {
  // With at least one pointer null, a == b holds only when both are.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// Compares the objects behind the pointers by position, so the same elements in another order are
// not equal.
template <class T>
bool equal_owned_lists(const auto_ptr_array<T>& a, const auto_ptr_array<T>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (!equal_owned(a[i], b[i])) return false;
  }
  return true;
}

// Position by position, with the == of the element type; for strings that means byte by byte.
template <class T>
bool equal_lists(const array<T>& a, const array<T>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Compares the entries at the same index, keys by bytes: two maps with the same pairs at different
// positions are not equal.
bool equal_maps(const text_map& a, const text_map& b) noexcept {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (!(a.at_index(i).key.ref() == b.at_index(i).key.ref())) return false;
    if (!(a.at_index(i).value.ref() == b.at_index(i).value.ref())) return false;
  }
  return true;
}

bool equal_credentials(const ice_credentials& a, const ice_credentials& b) noexcept {
  return a.ufrag.ref() == b.ufrag.ref() && a.pwd.ref() == b.pwd.ref();
}

// Type, subtype and parameter names are compared without case, so "Text/Plain" equals
// "text/plain".
bool equal_content_types(const mime::content_type& a, const mime::content_type& b) noexcept {
  return string::equals_nocase(a.type, b.type) && string::equals_nocase(a.subtype, b.subtype) &&
         a.parameters.equals_nocase_keys(b.parameters);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small parts

auto_ptr<connection> new_connection() {
  return make_auto<connection>();
}

string_const_ref direction_name(direction value) noexcept {
  return name_in(direction_names, static_cast<u32>(value));
}

string_const_ref setup_name(setup value) noexcept {
  return name_in(setup_names, static_cast<u32>(value));
}

bool direction_matches(string_const_ref text, direction value) noexcept {
  // A direction that is not set matches no text. Its test comes first, since an empty text would
  // otherwise equal the empty name in the table.
  return value != direction::none && string::equals_nocase(text, direction_name(value));
}

bool setup_matches(string_const_ref text, setup value) noexcept {
  return value != setup::none && string::equals_nocase(text, setup_name(value));
}

// Returns the id list for the semantics and adds an empty group when there is none. The binary
// search needs the groups sorted without regard to case, so code that adds groups directly must
// keep that order. The reference points into the array; a later call that inserts can move the
// groups and leave it dangling.
text_list& group_map::get(string_const_ref semantics) {
  i32 first = 0;
  i32 count = groups.size();
  while (count > 0) {
    const i32 half = count / 2;
    // The group sought is never before first. With BUNDLE, FID, LS and "LIP" sought, FID is less,
    // so first becomes 2 and count 1; LS is not less, so count becomes 0 and the search ends at 2.
    if (compare_nocase(groups[first + half].semantics, semantics) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (first < groups.size() && compare_nocase(groups[first].semantics, semantics) == 0) return groups[first].ids;
  // Inserting at the position found keeps the order: LIP goes in at 2, in front of LS.
  groups.insert(first, group{stable_string(semantics), text_list()});
  return groups[first].ids;
}

// A plain scan, so unlike get() it does not depend on the order of the groups. The pointer is good
// only until the groups change.
const group* group_map::find(string_const_ref semantics) const noexcept {
  for (const group& g : groups) {
    if (string::equals_nocase(g.semantics, semantics)) return &g;
  }
  return nullptr;
}

namespace {

// The index of the first entry whose SSRC is not less than `ssrc` (bytes).
i32 ssrc_lower_bound(const array<ssrc_map::entry>& entries, string_const_ref ssrc) noexcept {
  i32 first = 0;
  i32 count = entries.size();
  while (count > 0) {
    const i32 half = count / 2;
    // The order is that of the bytes and not of the numbers, so "10" comes before "9".
    if (string::compare(entries[first + half].ssrc, ssrc) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

}  // namespace

// SSRC texts are keys exactly as written: "0123" and "123" get separate entries. As with
// group_map::get(), a later insertion can move the entries, so the reference must not be held
// across one.
ssrc_description& ssrc_map::get(string_const_ref ssrc) {
  const i32 at = ssrc_lower_bound(entries, ssrc);
  if (at < entries.size() && entries[at].ssrc.ref() == ssrc) return entries[at].description;
  entries.insert(at, entry{string(ssrc), ssrc_description()});
  return entries[at].description;
}

// The bound may be the end of the array or the place of a larger SSRC, so both the range and the
// text are tested before the entry counts as found.
const ssrc_description* ssrc_map::find(string_const_ref ssrc) const noexcept {
  const i32 at = ssrc_lower_bound(entries, ssrc);
  return at < entries.size() && entries[at].ssrc.ref() == ssrc ? &entries[at].description : nullptr;
}

key_param::~key_param() {
  // The key bytes are overwritten before the string releases (and wipes) its
  // storage, so no copy of a master key outlives its record.
  for (i32 i = 0; i < key_salt.size(); ++i) key_salt[i] = ' ';
}

namespace {

// Whole words with their case: "unencrypted_srtp" does not count, and UNENCRYPTED_SRTCP is not
// taken for UNENCRYPTED_SRTP.
bool has_word(const text_list& words, string_const_ref word) noexcept {
  for (const string& w : words) {
    if (w.ref() == word) return true;
  }
  return false;
}

}  // namespace

// The three flags are not stored on their own; each call looks through the further parameters kept
// in other, so a change to that list takes effect at once.
bool crypto_session_params::unauthenticated_srtp() const noexcept {
  return has_word(other, "UNAUTHENTICATED_SRTP");
}
bool crypto_session_params::unencrypted_srtcp() const noexcept {
  return has_word(other, "UNENCRYPTED_SRTCP");
}
bool crypto_session_params::unencrypted_srtp() const noexcept {
  return has_word(other, "UNENCRYPTED_SRTP");
}

// The type starts out empty and gets its three parts in the body. A new field of the selector must
// be copied here by hand, or copies silently lose it.
file_selector::file_selector(const file_selector& other) : name(other.name), size(other.size), hash(other.hash) {
  type.type = other.type.type;
  type.subtype = other.type.subtype;
  type.parameters = other.type.parameters;
}

// Growth can throw while the copy is made, but by then this selector is still untouched. The last
// step needs the move assignment: without one, the moved copy would bind to this same operator and
// recurse without end.
file_selector& file_selector::operator=(const file_selector& other) {
  if (this != &other) {
    file_selector copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Owners: deep copies

media_attributes::media_attributes() = default;
// The noexcept moves let an assignment finish, once its copy is complete, without a step that can
// fail.
media_attributes::media_attributes(media_attributes&&) noexcept = default;
media_attributes& media_attributes::operator=(media_attributes&&) noexcept = default;
media_attributes::~media_attributes() = default;

// The list must name each copied member: one that is left out compiles, but is default-initialised
// in the copy. A new member belongs here and in the comparison of media_attributes below.
media_attributes::media_attributes(const media_attributes& other)
    : fingerprint(other.fingerprint),
      fmtp(other.fmtp),
      ice(other.ice),
      legacy_candidates(other.legacy_candidates),
      direction(other.direction),
      maxptime(other.maxptime),
      mid(other.mid),
      msid(other.msid),
      path(other.path),
      accept_types(other.accept_types),
      accept_wrapped_types(other.accept_wrapped_types),
      file(other.file),
      ptime(other.ptime),
      rtcp_port(other.rtcp_port),
      rtcp_mux(other.rtcp_mux),
      rtpmap(other.rtpmap),
      setup(other.setup),
      ssrcs(other.ssrcs),
      ssrc_groups(other.ssrc_groups),
      other(other.other) {
  // The members held through pointers start empty and are filled here with objects of their own.
  // If one of these allocations throws, the members already built are released and no half-made
  // record is left.
  copy_owned(rtcp_connection, other.rtcp_connection);
  copy_owned(crypto, other.crypto);
}

// Same scheme as file_selector: a complete copy first, then a move that cannot throw. The self
// test only saves the work of a needless copy.
media_attributes& media_attributes::operator=(const media_attributes& other) {
  if (this != &other) {
    media_attributes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The connections are owned through pointers and so are copied in the body; copying the attributes
// brings in the deep copy of media_attributes.
media_description::media_description(const media_description& other)
    : media(other.media),
      port(other.port),
      port_count(other.port_count),
      protocol(other.protocol),
      formats(other.formats),
      title(other.title),
      attributes(other.attributes) {
  copy_owned(connections, other.connections);
}

media_description& media_description::operator=(const media_description& other) {
  if (this != &other) {
    media_description copy(other);
    *this = std::move(copy);
  }
  return *this;
}

session_description::session_description() = default;
// swap() is noexcept and rests on these two moves being so.
session_description::session_description(session_description&&) noexcept = default;
session_description& session_description::operator=(session_description&&) noexcept = default;
session_description::~session_description() = default;

// Copying the media list runs the copy constructor of each media description, so the whole tree
// below the session is duplicated.
session_description::session_description(const session_description& other)
    : version(other.version),
      origin(other.origin),
      session_name(other.session_name),
      attributes(other.attributes) {
  copy_owned(connection, other.connection);
  copy_owned(timings, other.timings);
  copy_owned(media, other.media);
}

session_description& session_description::operator=(const session_description& other) {
  if (this != &other) {
    session_description copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Three moves and no copy, so the objects behind the pointers change owner instead of being
// duplicated.
void session_description::swap(session_description& other) noexcept {
  session_description held(std::move(other));
  other = std::move(*this);
  *this = std::move(held);
}

// ---------------------------------------------------------------------------
// Comparison

bool operator==(const connection& a, const connection& b) noexcept {
  return a.network_type.ref() == b.network_type.ref() && a.address_type.ref() == b.address_type.ref() &&
         a.address.ref() == b.address.ref();
}

bool operator==(const timing& a, const timing& b) noexcept {
  return a.start_time.ref() == b.start_time.ref() && a.stop_time.ref() == b.stop_time.ref();
}

// The hash function name ignores case but the digits do not: "AB" and "ab" are different values
// here. make_fingerprint() writes upper case, while parse_fingerprint() keeps the case it read.
bool operator==(const fingerprint& a, const fingerprint& b) noexcept {
  return string::equals_nocase(a.hash_function, b.hash_function) && a.value.ref() == b.value.ref();
}

// Groups filled through get() are sorted, so the order in which different semantics were added
// does not matter. The order of the ids within a group does.
bool operator==(const group_map& a, const group_map& b) noexcept {
  if (a.groups.size() != b.groups.size()) return false;
  for (i32 i = 0; i < a.groups.size(); ++i) {
    if (!string::equals_nocase(a.groups[i].semantics, b.groups[i].semantics)) return false;
    if (!equal_lists(a.groups[i].ids, b.groups[i].ids)) return false;
  }
  return true;
}

// Entries made through get() are sorted by SSRC, so comparing index by index does not depend on
// the order of their arrival.
bool operator==(const ssrc_map& a, const ssrc_map& b) noexcept {
  if (a.entries.size() != b.entries.size()) return false;
  for (i32 i = 0; i < a.entries.size(); ++i) {
    const ssrc_map::entry& x = a.entries[i];
    const ssrc_map::entry& y = b.entries[i];
    if (!(x.ssrc.ref() == y.ssrc.ref()) || !(x.description.cname.ref() == y.description.cname.ref()) ||
        !equal_maps(x.description.msid, y.description.msid) || !equal_lists(x.description.other, y.description.other)) {
      return false;
    }
  }
  return true;
}

// All values are compared as texts, so "UDP" and "udp" differ, and so do "1" and "01".
bool operator==(const candidate& a, const candidate& b) noexcept {
  if (!(a.foundation.ref() == b.foundation.ref() && a.component.ref() == b.component.ref() &&
        a.transport.ref() == b.transport.ref() && a.priority.ref() == b.priority.ref() &&
        a.address.ref() == b.address.ref() && a.port.ref() == b.port.ref() && a.type.ref() == b.type.ref() &&
        a.related_address.ref() == b.related_address.ref() && a.related_port.ref() == b.related_port.ref())) {
    return false;
  }
  // Extensions are compared by position, so the same pairs read in another order make the
  // candidates unequal. The size test must come first, since the loop indexes both maps with the
  // size of one.
  if (a.extensions.size() != b.extensions.size()) return false;
  for (i32 i = 0; i < a.extensions.size(); ++i) {
    if (!(a.extensions.pair(i).key == b.extensions.pair(i).key)) return false;
    if (!(a.extensions.pair(i).value == b.extensions.pair(i).value)) return false;
  }
  return true;
}

bool operator==(const remote_candidate& a, const remote_candidate& b) noexcept {
  return a.component.ref() == b.component.ref() && a.address.ref() == b.address.ref() && a.port.ref() == b.port.ref();
}

bool operator==(const legacy_candidate& a, const legacy_candidate& b) noexcept {
  for (i32 i = 0; i < legacy_candidate::field_count; ++i) {
    if (!(a.fields[i].ref() == b.fields[i].ref())) return false;
  }
  return true;
}

// The order of the candidates, remote candidates and options counts as part of the value.
bool operator==(const media_ice& a, const media_ice& b) noexcept {
  return equal_lists(a.candidates, b.candidates) && equal_lists(a.remote_candidates, b.remote_candidates) &&
         equal_credentials(a.credentials, b.credentials) && equal_lists(a.options, b.options) &&
         a.mismatch == b.mismatch;
}

bool operator==(const key_param& a, const key_param& b) noexcept {
  return a.key_salt.ref() == b.key_salt.ref() && a.lifetime.ref() == b.lifetime.ref() && a.mki.ref() == b.mki.ref() &&
         a.mki_length.ref() == b.mki_length.ref();
}

// Compares the decoded keys, not the base64 text, so a key written with or without padding is the
// same. The further session parameters must agree in order as well.
bool operator==(const crypto& a, const crypto& b) noexcept {
  const crypto_session_params& x = a.session_params;
  const crypto_session_params& y = b.session_params;
  return a.tag.ref() == b.tag.ref() && a.suite.ref() == b.suite.ref() && equal_lists(a.key_params, b.key_params) &&
         x.kdr.ref() == y.kdr.ref() && x.wsh.ref() == y.wsh.ref() && x.fec_order.ref() == y.fec_order.ref() &&
         equal_lists(x.fec_key, y.fec_key) && equal_lists(x.other, y.other);
}

// Case is ignored for the content type, the disposition value and the names of their parameters;
// file name, size, hash, transfer id, icon, range and dates must agree byte by byte.
bool operator==(const file_attributes& a, const file_attributes& b) noexcept {
  const file_selector& x = a.selector;
  const file_selector& y = b.selector;
  return x.name.ref() == y.name.ref() && x.size.ref() == y.size.ref() && equal_content_types(x.type, y.type) &&
         x.hash.ref() == y.hash.ref() && string::equals_nocase(a.disposition.value, b.disposition.value) &&
         a.disposition.parameters.equals_nocase_keys(b.disposition.parameters) &&
         a.transfer_id.ref() == b.transfer_id.ref() && a.icon.ref() == b.icon.ref() &&
         a.range.start.ref() == b.range.start.ref() && a.range.stop.ref() == b.range.stop.ref() &&
         a.date.creation.ref() == b.date.creation.ref() && a.date.modification.ref() == b.date.modification.ref() &&
         a.date.read.ref() == b.date.read.ref();
}

// Covers the same members as the copy constructor, so a copy equals its source. A new member that
// is missing here would let two different records compare equal.
bool operator==(const media_attributes& a, const media_attributes& b) noexcept {
  return a.fingerprint == b.fingerprint && equal_maps(a.fmtp, b.fmtp) && a.ice == b.ice &&
         equal_lists(a.legacy_candidates, b.legacy_candidates) && a.direction == b.direction &&
         a.maxptime.ref() == b.maxptime.ref() && a.mid.ref() == b.mid.ref() && equal_maps(a.msid, b.msid) &&
         equal_lists(a.path, b.path) && equal_lists(a.accept_types, b.accept_types) &&
         equal_lists(a.accept_wrapped_types, b.accept_wrapped_types) && a.file == b.file &&
         a.ptime.ref() == b.ptime.ref() && a.rtcp_port.ref() == b.rtcp_port.ref() &&
         equal_owned(a.rtcp_connection.get(), b.rtcp_connection.get()) && a.rtcp_mux == b.rtcp_mux &&
         equal_maps(a.rtpmap, b.rtpmap) && equal_owned_lists(a.crypto, b.crypto) && a.setup == b.setup &&
         a.ssrcs == b.ssrcs && a.ssrc_groups == b.ssrc_groups && equal_lists(a.other, b.other);
}

bool operator==(const session_attributes& a, const session_attributes& b) noexcept {
  return a.fingerprint == b.fingerprint && a.groups == b.groups && a.ice_lite == b.ice_lite &&
         equal_credentials(a.ice_credentials, b.ice_credentials) && equal_lists(a.ice_options, b.ice_options) &&
         a.direction == b.direction && a.msid_semantics == b.msid_semantics && a.setup == b.setup &&
         equal_lists(a.other, b.other);
}

// The connections are compared through their pointers by content, null matching only null.
bool operator==(const media_description& a, const media_description& b) noexcept {
  return a.media.ref() == b.media.ref() && a.port.ref() == b.port.ref() && a.port_count.ref() == b.port_count.ref() &&
         a.protocol.ref() == b.protocol.ref() && equal_lists(a.formats, b.formats) &&
         a.title.ref() == b.title.ref() && equal_owned_lists(a.connections, b.connections) &&
         a.attributes == b.attributes;
}

// The session version of the origin takes part, so two descriptions that differ in nothing but
// that number are not equal. Timings and media count in their order.
bool operator==(const session_description& a, const session_description& b) noexcept {
  const origin& x = a.origin;
  const origin& y = b.origin;
  return a.version.ref() == b.version.ref() && x.username.ref() == y.username.ref() &&
         x.session_id.ref() == y.session_id.ref() && x.session_version.ref() == y.session_version.ref() &&
         x.network_type.ref() == y.network_type.ref() && x.address_type.ref() == y.address_type.ref() &&
         x.address.ref() == y.address.ref() && a.session_name.ref() == b.session_name.ref() &&
         equal_owned(a.connection.get(), b.connection.get()) && equal_owned_lists(a.timings, b.timings) &&
         a.attributes == b.attributes && equal_owned_lists(a.media, b.media);
}

}  // namespace orv::sdp
