// orv_ice_model.cpp: the ICE records; see orv_ice_model.h.
#include "orv_ice_model.h"

#include <atomic>

#include "orv_base64.h"
#include "orv_format.h"
#include "orv_hash_md5.h"
#include "orv_random_fortuna.h"

namespace orv::network::ice {
namespace {

u64 next_identity() noexcept {
  static std::atomic<u64> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool is_zero_ipv6(const u16 (&groups)[8]) noexcept {
  for (u16 g : groups) {
    if (g != 0) return false;
  }
  return true;
}

void put_u32_le(hash::md5::computer_optimized& md5, u32 value) noexcept {
  const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 24)};
  md5.put(array_const_ref<u8>(bytes, 4));
}

// The whole text as a decimal number in [low, high]; a leading "+" is
// accepted.
bool parse_bounded(string_const_ref text, u64 low, u64 high, u64& out) noexcept {
  i32 at = 0;
  if (at < text.size() && text[at] == '+') ++at;
  if (at == text.size()) return false;
  u64 value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + static_cast<u64>(text[at] - '0');
    if (value > high) return false;
  }
  if (value < low) return false;
  out = value;
  return true;
}

bool equals_nocase_udp(string_const_ref text) noexcept {
  if (text.size() != 3) return false;
  return (text[0] | 0x20) == 'u' && (text[1] | 0x20) == 'd' && (text[2] | 0x20) == 'p';
}

bool parse_type_token(string_const_ref token, candidate_type& out) noexcept {
  for (u32 t = 0; t < 4; ++t) {
    if (token == sdp_token(static_cast<candidate_type>(t))) {
      out = static_cast<candidate_type>(t);
      return true;
    }
  }
  return false;
}

template <class T>
string decimal(T value) {
  string out;
  out.append_format("%{}", value);
  return out;
}

}  // namespace

void append_address_to_digest(hash::md5::computer_optimized& md5, const orv::network::address& value) noexcept {
  if (is_zero_ipv6(value.ipv6)) {
    put_u32_le(md5, value.ipv4);
  } else {
    for (u16 g : value.ipv6) put_u32_le(md5, g);
  }
}

candidate::candidate() : id(next_identity()) {}

candidate_pair::candidate_pair(candidate_ref local_candidate, candidate_ref remote_candidate, role our_role)
    : local(std::move(local_candidate)), remote(std::move(remote_candidate)), id(next_identity()) {
  priority = compute_pair_priority(local->priority, remote->priority, our_role);
  foundation.append(local->foundation).append(remote->foundation);
}

candidate_pair::~candidate_pair() {
  generating_pair.reset();
  remote.reset();
  local.reset();
}

candidate_ref make_candidate() { return make_intrusive<candidate>(); }

pair_ref make_candidate_pair(candidate_ref local, candidate_ref remote, role our_role) {
  return make_intrusive<candidate_pair>(std::move(local), std::move(remote), our_role);
}

string type_name(candidate_type type) {
  switch (type) {
    case candidate_type::host: return string("Host");
    case candidate_type::server_reflexive: return string("Server Reflexive");
    case candidate_type::peer_reflexive: return string("Peer Reflexive");
    case candidate_type::relayed: return string("Relayed");
  }
  string out("(Invalid Value) ");
  out.append_format("%{}", static_cast<u32>(type));
  return out;
}

string_const_ref sdp_token(candidate_type type) noexcept {
  switch (type) {
    case candidate_type::host: return "host";
    case candidate_type::server_reflexive: return "srflx";
    case candidate_type::peer_reflexive: return "prflx";
    case candidate_type::relayed: return "relay";
  }
  return {};
}

u32 type_preference(candidate_type type) noexcept {
  switch (type) {
    case candidate_type::host: return 126;
    case candidate_type::server_reflexive:
    case candidate_type::peer_reflexive: return 100;
    default: return 0;
  }
}

u32 compute_priority(candidate_type type, i32 component, u32 local_preference) noexcept {
  return (((type_preference(type) << 16) + local_preference + 1) << 8) - static_cast<u32>(component);
}

u64 compute_pair_priority(u32 local_priority, u32 remote_priority, role our_role) noexcept {
  const u64 g = our_role == role::controlling ? local_priority : remote_priority;
  const u64 d = our_role == role::controlling ? remote_priority : local_priority;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

string compute_foundation(const candidate& value) {
  hash::md5::computer_optimized md5;
  u8 kind = 0;
  if (value.type != candidate_type::host) kind |= 1;
  if (value.type != candidate_type::server_reflexive) kind |= 2;
  if (value.type != candidate_type::peer_reflexive) kind |= 4;
  if (value.type != candidate_type::relayed) kind |= 8;
  md5.put(array_const_ref<u8>(&kind, 1));
  append_address_to_digest(md5, value.base ? value.base->address : value.address);
  if (value.type != candidate_type::host) append_address_to_digest(md5, value.server_address);
  const auto digest = md5.finish();
  string out;
  base64::encode_append(out, array_const_ref<u8>(digest.bytes, 15));
  return out;
}

candidate_ref make_peer_reflexive(const candidate_ref& base, const orv::network::address& mapped) {
  candidate_ref out = make_candidate();
  out->component = base->component;
  out->type = candidate_type::peer_reflexive;
  out->address = mapped;
  out->base = base;
  out->priority = base->peer_reflexive_priority;
  out->foundation = compute_foundation(*out);
  out->related_address = base->address;
  return out;
}

bool parse_ip_address(string_const_ref text, orv::network::address& out) noexcept {
  if (text.size() >= 2 && text[0] == '[' && text[text.size() - 1] == ']') {
    text = string_const_ref(text.data() + 1, text.size() - 2);
  }
  u32 v4 = 0;
  if (parse_ipv4(text, v4)) {
    out.ipv4 = v4;
    for (u16& g : out.ipv6) g = 0;
    return true;
  }
  ipv6_groups v6;
  if (!parse_ipv6(text, v6)) return false;
  out.ipv4 = 0;
  for (i32 i = 0; i < 8; ++i) out.ipv6[i] = v6[i];
  return true;
}

bool is_unusable_candidate_address(const orv::network::address& value) noexcept {
  if (!is_zero_ipv6(value.ipv6)) return (value.ipv6[0] & 0xFF00) == 0xFF00;  // ff00::/8
  return value.ipv4 == 0 || (value.ipv4 >> 28) == 0xE || value.ipv4 == 0xFFFFFFFFu;
}

bool candidate_from_sdp(const sdp::candidate& line, candidate& out) {
  if (!equals_nocase_udp(line.transport) || line.foundation.empty()) return false;
  candidate_type type;
  if (!parse_type_token(line.type, type)) return false;
  u64 component = 0;
  u64 priority = 0;
  if (!parse_bounded(line.component, 1, 256, component) || !parse_bounded(line.priority, 1, 2147483647, priority)) {
    return false;
  }
  u16 port = 0;
  orv::network::address parsed;
  if (!parse_port(line.port, port) || !parse_ip_address(line.address, parsed)) return false;
  // A peer's candidate on an address no packet can come from would only
  // make checks to nowhere (or to a whole group).
  if (is_unusable_candidate_address(parsed)) return false;
  parsed.port = port;
  out.component = static_cast<i32>(component);
  out.type = type;
  out.priority = static_cast<u32>(priority);
  out.foundation = line.foundation;
  out.address = std::move(parsed);
  return true;
}

void candidates_from_sdp(array_const_ref<sdp::candidate> lines, array<candidate_ref>& out) {
  out.clear();
  for (const sdp::candidate& line : lines) {
    candidate_ref converted = make_candidate();
    if (!candidate_from_sdp(line, *converted)) continue;
    i32 same_component = 0;
    for (const candidate_ref& kept : out) {
      if (kept->component == converted->component) ++same_component;
    }
    if (same_component >= max_remote_candidates_per_component) continue;
    out.push_back(std::move(converted));
  }
}

void remote_candidates_from_sdp(array_const_ref<sdp::remote_candidate> lines, array<remote_candidate>& out) {
  out.clear();
  for (const sdp::remote_candidate& line : lines) {
    u64 component = 0;
    u16 port = 0;
    remote_candidate entry;
    if (!parse_bounded(line.component, 1, 256, component) || !parse_ip_address(line.address, entry.address) ||
        !parse_port(line.port, port)) {
      continue;
    }
    entry.component = static_cast<i32>(component);
    entry.address.port = port;
    out.push_back(std::move(entry));
  }
}

void candidate_to_sdp(const candidate& value, sdp::candidate& out) {
  out.foundation = value.foundation;
  out.component = decimal(value.component);
  out.transport = string("UDP");
  out.priority = decimal(value.priority);
  out.address = value.address.ip_text();
  out.port = decimal(static_cast<u32>(value.address.port));
  const string_const_ref token = sdp_token(value.type);
  if (!token.empty()) out.type = string(token);
  if (value.type != candidate_type::host) {
    out.related_address = value.related_address.ip_text();
    out.related_port = decimal(static_cast<u32>(value.related_address.port));
  }
}

void remote_candidate_to_sdp(const candidate& value, sdp::remote_candidate& out) {
  out.component = decimal(value.component);
  out.address = value.address.ip_text();
  out.port = decimal(static_cast<u32>(value.address.port));
}

void append_candidate_line(const candidate& value, sdp::media_description& media) {
  media.attributes.ice.candidates.push_back(sdp::candidate());
  candidate_to_sdp(value, media.attributes.ice.candidates[media.attributes.ice.candidates.size() - 1]);
}

void append_remote_candidate(const candidate& value, sdp::media_description& media) {
  media.attributes.ice.remote_candidates.push_back(sdp::remote_candidate());
  remote_candidate_to_sdp(value,
                          media.attributes.ice.remote_candidates[media.attributes.ice.remote_candidates.size() - 1]);
}

void generate_credentials(sdp::ice_credentials& out) {
  u8 bytes[19];
  random::fill(array_ref<u8>(bytes, 19));
  string ufrag;
  string pwd;
  hex::encode_append(ufrag, array_const_ref<u8>(bytes, 3), hex::upper);
  hex::encode_append(pwd, array_const_ref<u8>(bytes + 3, 16), hex::upper);
  hidden::wipe(bytes, sizeof bytes);
  out.ufrag = std::move(ufrag);
  out.pwd = std::move(pwd);
}

bool credentials_conform(const sdp::ice_credentials& value) noexcept {
  return value.ufrag.size() >= 4 && value.pwd.size() >= 22;
}

bool select_credentials(sdp::ice_credentials& target, const sdp::ice_credentials& first,
                        const sdp::ice_credentials& second) {
  sdp::ice_credentials chosen;
  chosen.ufrag = first.ufrag.empty() ? second.ufrag : first.ufrag;
  chosen.pwd = first.pwd.empty() ? second.pwd : first.pwd;
  if (!credentials_conform(chosen)) return false;
  target = std::move(chosen);
  return true;
}

}  // namespace orv::network::ice
