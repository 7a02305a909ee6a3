#include "Xmpp_Jid.h"

#include "orv_array_ref.h"
#include "orv_base64.h"
#include "orv_hash_sha1.h"
#include "orv_random_fortuna.h"
#include "orv_time.h"
#include "orv_word_access.h"

namespace Xmpp {

namespace {

// The message types' names, indexed by value.
constexpr orv::string_const_ref kMessageTypeNames[] = {"normal", "chat", "error", "groupchat", "headline"};
constexpr orv::u32 kMessageTypeCount = sizeof kMessageTypeNames / sizeof kMessageTypeNames[0];

}  // namespace

Jid Jid::parse(orv::string_const_ref text) {
  Jid out;
  const orv::i32 length = text.size();
  orv::i32 slash = 0;
  while (slash < length && text[slash] != '/') ++slash;
  if (slash + 1 < length) out.resource.assign(text.sub(slash + 1));
  orv::i32 at = 0;
  while (at < slash && text[at] != '@') ++at;
  orv::i32 colon = 0;
  while (colon < at && text[colon] != ':') ++colon;
  const orv::i32 nodeStart = colon < at ? colon + 1 : 0;
  out.node.assign(text.sub(nodeStart, at - nodeStart));
  if (at + 1 < slash) out.domain.assign(text.sub(at + 1, slash - at - 1));
  return out;
}

orv::string Jid::toString(orv::string_const_ref withResource) const {
  orv::string out;
  out.reserve(node.size() + domain.size() + withResource.size() + 2);
  out.append(node.ref()).append("@").append(domain.ref());
  if (!withResource.empty()) out.append("/").append(withResource);
  return out;
}

bool Jid::isSameBare(const Jid& other) const noexcept {
  return orv::string::equals_nocase(node, other.node) && orv::string::equals_nocase(domain, other.domain);
}

orv::string_const_ref messageTypeName(orv::u32 type) noexcept {
  return type < kMessageTypeCount ? kMessageTypeNames[type] : orv::string_const_ref("bug");
}

bool parseMessageType(orv::string_const_ref text, orv::u32& type) noexcept {
  for (orv::u32 i = 0; i < kMessageTypeCount; ++i) {
    if (text == kMessageTypeNames[i]) {
      type = i;
      return true;
    }
  }
  return false;
}

orv::string makeStanzaId(orv::u32 unixSeconds, orv::u32 random) {
  orv::u8 input[8];
  orv::hidden::store_le32(input, unixSeconds);
  orv::hidden::store_le32(input + 4, random);
  orv::hash::sha1::computer_optimized sha1;
  sha1.put(orv::array_const_ref<orv::u8>(input, 8));
  const auto digest = sha1.finish();
  orv::string out;
  // 8 digits: the first 4 bytes.
  orv::hex::encode_append(out, orv::array_const_ref<orv::u8>(digest.data(), 4), orv::hex::upper);
  return out;
}

orv::string nextStanzaId() {
  orv::u8 random[4];
  orv::random::fill(orv::array_ref<orv::u8>(random, 4));
  return makeStanzaId(static_cast<orv::u32>(orv::time::unix_timestamp::now().value), orv::hidden::load_le32(random));
}

}  // namespace Xmpp
