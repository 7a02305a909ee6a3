// PreferenceKeys_TextIndex.h: an index from texts to numbers, for the
// readers that must tell in constant time whether they met a text before
// (repeated names in a map text, the key values of a subnode-union), so
// that outside input of any length is handled in linear time.
// Open addressing over the texts' hashes; the hash is seeded once per
// process from the system's random source, so a document cannot be made to
// collide on purpose.
// Owns: the slots, not the texts: each indexed text must stay where it is
//   while the index is used.
// Thread: thread-compatible.
// Errors: growth beyond the array limit throws "Requested capacity too
//   large"; a failing random source throws on first use.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_types.h"

namespace PreferenceKeys {

class TextIndex {
 public:
  // Room for `expected` texts before the slots grow.
  explicit TextIndex(orv::i32 expected = 0);

  // The number stored with an equal text (same length and bytes), or -1.
  orv::i32 find(orv::string_const_ref text) const noexcept;
  // The number stored with an equal text; when there is none, stores
  // `number` (not negative) with the text and returns -1.
  orv::i32 findOrInsert(orv::string_const_ref text, orv::i32 number);

 private:
  struct Entry {
    orv::string_const_ref text;
    orv::u32 hash = 0;
    orv::i32 number = 0;
  };

  orv::u32 hashOf(orv::string_const_ref text) const noexcept;
  // The slot of an equal text, or of the empty slot where it would go.
  orv::u32 slotOf(orv::string_const_ref text, orv::u32 hash) const noexcept;
  void grow();

  orv::array<Entry> m_entries;
  orv::array<orv::i32> m_slots;  // index into m_entries, -1 when free; a power of two long
};

}  // namespace PreferenceKeys
