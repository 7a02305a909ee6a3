// orv_ice_model.h: the records of Interactive Connectivity Establishment
// (RFC 8445): candidates, candidate pairs, check lists, credentials and the
// default-candidate merits; candidate and pair priorities (section 5.1.2,
// 6.1.2.3), foundations, peer-reflexive candidates, and the conversions to
// and from the candidate lines of the SDP model.
//
// Candidates and pairs are shared by a plain (single-thread) reference count:
// a pair holds its local and remote candidates and its generating pair, a
// candidate its base (none: it is its own base). Each carries an identity
// number from a process-wide counter, which dumps use to cross-reference
// records (never a memory address).
// Candidates read from SDP whose address is unspecified, multicast or
// broadcast are dropped, and at most `max_remote_candidates_per_component`
// are taken per component, so a peer cannot make the pair count explode.
// Thread: the records belong to the thread of the media stream that owns
//   them; the functions are thread-compatible.
// Errors: conversions return false and leave their output unchanged;
//   allocation failure throws the out-of-memory exception.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_hash_md5.h"
#include "orv_net_address.h"
#include "orv_sdp_model.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::ice {

enum class candidate_type : u32 { host = 0, server_reflexive = 1, peer_reflexive = 2, relayed = 3 };
enum class pair_state : u32 { frozen = 0, waiting = 1, in_progress = 2, succeeded = 3, failed = 4 };
enum class role : u32 { controlling = 0, controlled = 1 };
enum class check_list_state : u32 { running = 0, completed = 1, failed = 2 };

inline constexpr i32 max_remote_candidates_per_component = 50;

struct candidate : intrusive_counted {
  candidate();
  i32 component = 1;
  candidate_type type = candidate_type::host;
  u32 priority = 0;
  // The priority as a peer-reflexive candidate: the PRIORITY of its checks.
  u32 peer_reflexive_priority = 0;
  string foundation;
  orv::network::address address;
  // The STUN or TURN server a non-host candidate came from ("TurnServerAddress").
  orv::network::address server_address;
  orv::network::address related_address;
  shared_ptr_intrusive<candidate> base;  // none: its own base
  u64 id;                                // identity number for dumps
};
using candidate_ref = shared_ptr_intrusive<candidate>;

struct candidate_pair : intrusive_counted {
  // Takes both candidates; priority for `our_role`, foundation local then
  // remote, state frozen, check = magic cookie and a zero transaction id.
  candidate_pair(candidate_ref local_candidate, candidate_ref remote_candidate, role our_role);
  // Releases the generating pair, then the remote and the local candidate.
  ~candidate_pair();
  candidate_pair(const candidate_pair&) = delete;
  candidate_pair& operator=(const candidate_pair&) = delete;

  candidate_ref local;
  candidate_ref remote;
  u64 priority = 0;
  string foundation;
  bool nominated = false;
  pair_state state = pair_state::frozen;
  // The cookie and transaction id of the pair's check, copied whole into
  // the Binding request.
  u8 check[16] = {0x21, 0x12, 0xA4, 0x42};
  role check_role = role::controlling;
  shared_ptr_intrusive<candidate_pair> generating_pair;
  u64 id;
};
using pair_ref = shared_ptr_intrusive<candidate_pair>;

struct check_list {
  array<pair_ref> pairs;  // descending pair priority
  check_list_state state = check_list_state::running;
};

// Merit of each candidate type when the default candidate is chosen; the
// highest wins.
struct default_candidate_merits {
  i32 host = 0;
  i32 server_reflexive = 1;
  i32 relayed = 2;
};

// One entry of a=remote-candidates.
struct remote_candidate {
  i32 component = 0;
  orv::network::address address;
};

candidate_ref make_candidate();
pair_ref make_candidate_pair(candidate_ref local, candidate_ref remote, role our_role);

// Names in texts: "Host", "Server Reflexive", ...; "(Invalid Value) N".
string type_name(candidate_type type);
string_const_ref sdp_token(candidate_type type) noexcept;  // empty when invalid
// 126 host, 100 server and peer reflexive, 0 relayed and invalid values.
u32 type_preference(candidate_type type) noexcept;
// type preference x 2^24 + local preference x 2^8 + (256 - component).
u32 compute_priority(candidate_type type, i32 component, u32 local_preference) noexcept;
// 2^32 x min(G, D) + 2 x max(G, D) + (G > D), G the controlling side's.
u64 compute_pair_priority(u32 local_priority, u32 remote_priority, role our_role) noexcept;
// Feeds an address's IP to a foundation digest: the IPv4 number when the
// IPv6 part is zero, else the eight IPv6 groups, each as 32 bits least
// significant byte first.
void append_address_to_digest(hash::md5::computer_optimized& md5, const orv::network::address& value) noexcept;
// The base64 text of the first 15 bytes of MD5(type byte, base IP, server
// IP for non-host types): 20 characters; ports never enter it.
string compute_foundation(const candidate& value);
// A peer-reflexive candidate learned from a check sent from `base`.
candidate_ref make_peer_reflexive(const candidate_ref& base, const orv::network::address& mapped);

// IPv4 dotted text or IPv6 text, in one optional pair of brackets.
[[nodiscard]] bool parse_ip_address(string_const_ref text, orv::network::address& out) noexcept;
// Unspecified, multicast or limited-broadcast: never a candidate address.
bool is_unusable_candidate_address(const orv::network::address& value) noexcept;

[[nodiscard]] bool candidate_from_sdp(const sdp::candidate& line, candidate& out);
// Empties `out`, then appends every line that converts, at most
// max_remote_candidates_per_component per component.
void candidates_from_sdp(array_const_ref<sdp::candidate> lines, array<candidate_ref>& out);
void remote_candidates_from_sdp(array_const_ref<sdp::remote_candidate> lines, array<remote_candidate>& out);
void candidate_to_sdp(const candidate& value, sdp::candidate& out);
void remote_candidate_to_sdp(const candidate& value, sdp::remote_candidate& out);
// Append one a=candidate (a=remote-candidates entry) made from `value` to the
// media description's ICE lines.
void append_candidate_line(const candidate& value, sdp::media_description& media);
void append_remote_candidate(const candidate& value, sdp::media_description& media);

// ufrag of 6 and password of 32 upper-case hex digits from the secure
// generator.
void generate_credentials(sdp::ice_credentials& out);
// ufrag at least 4 and password at least 22 characters (RFC 8445 section 5.3).
bool credentials_conform(const sdp::ice_credentials& value) noexcept;
// Each field from `first` when not empty, else from `second`; stored (and
// true) only when the result conforms.
bool select_credentials(sdp::ice_credentials& target, const sdp::ice_credentials& first,
                        const sdp::ice_credentials& second);

}  // namespace orv::network::ice
