#include "PreferenceKeys_TextIndex.h"

#include "orv_hash_lookup3.h"
#include "orv_random_platform.h"

namespace PreferenceKeys {
namespace {

orv::u32 processSeed() {
  static const orv::u32 seed = [] {
    orv::u32 value = 0;
    orv::random::system_source::fill(orv::array_ref<orv::u8>(reinterpret_cast<orv::u8*>(&value), sizeof value));
    return value;
  }();
  return seed;
}

// Slots for `count` texts at most half full.
orv::i32 slotCountFor(orv::i32 count) noexcept {
  orv::i32 slots = 8;
  while (slots < count * 2 && slots < (1 << 29)) slots *= 2;
  return slots;
}

}  // namespace

TextIndex::TextIndex(orv::i32 expected) {
  m_entries.reserve(expected > 0 ? expected : 0);
  m_slots.resize(slotCountFor(expected));
  for (orv::i32& slot : m_slots) slot = -1;
}

orv::u32 TextIndex::hashOf(orv::string_const_ref text) const noexcept {
  return orv::hash::lookup3(text.data(), text.size(), processSeed());
}

orv::u32 TextIndex::slotOf(orv::string_const_ref text, orv::u32 hash) const noexcept {
  const orv::u32 mask = static_cast<orv::u32>(m_slots.size()) - 1;
  for (orv::u32 slot = hash & mask;; slot = (slot + 1) & mask) {
    const orv::i32 at = m_slots[static_cast<orv::i32>(slot)];
    if (at < 0) return slot;
    const Entry& entry = m_entries[at];
    if (entry.hash == hash && entry.text == text) return slot;
  }
}

orv::i32 TextIndex::find(orv::string_const_ref text) const noexcept {
  const orv::i32 at = m_slots[static_cast<orv::i32>(slotOf(text, hashOf(text)))];
  return at < 0 ? -1 : m_entries[at].number;
}

orv::i32 TextIndex::findOrInsert(orv::string_const_ref text, orv::i32 number) {
  const orv::u32 hash = hashOf(text);
  orv::u32 slot = slotOf(text, hash);
  if (const orv::i32 at = m_slots[static_cast<orv::i32>(slot)]; at >= 0) return m_entries[at].number;
  if ((m_entries.size() + 1) * 2 > m_slots.size()) {
    grow();
    slot = slotOf(text, hash);
  }
  m_slots[static_cast<orv::i32>(slot)] = m_entries.size();
  m_entries.push_back(Entry{text, hash, number});
  return -1;
}

void TextIndex::grow() {
  m_slots.resize(m_slots.size() * 2);
  for (orv::i32& slot : m_slots) slot = -1;
  const orv::u32 mask = static_cast<orv::u32>(m_slots.size()) - 1;
  for (orv::i32 at = 0; at < m_entries.size(); ++at) {
    orv::u32 slot = m_entries[at].hash & mask;
    while (m_slots[static_cast<orv::i32>(slot)] >= 0) slot = (slot + 1) & mask;
    m_slots[static_cast<orv::i32>(slot)] = at;
  }
}

}  // namespace PreferenceKeys
