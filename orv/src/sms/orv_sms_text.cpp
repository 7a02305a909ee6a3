#include "orv_sms_text.h"

#include "orv_unicode.h"

namespace orv::protocol::umts_sms {
namespace {

#include "orv_sms_gsm7_tables.inc"

constexpr u32 kEscape = 0x1B;
constexpr u32 kSpace = 0x20;
constexpr u32 kReplacement = 0xFFFD;

// One segment carries 140 octets of user data (TS 23.040 clause 9.2.3.24).
constexpr i32 kSegmentBits = 1120;
// User-data header elements (TS 23.040 clause 9.2.3.24): concatenation with
// an 8-bit reference (5 octets with its header), national language single
// and locking shift (3 octets each).
constexpr u8 kConcatenation8 = 0x00;
constexpr u8 kSingleShiftElement = 0x24;
constexpr u8 kLockingShiftElement = 0x25;
constexpr i32 kHeaderLengthBits = 8;
constexpr i32 kConcatenationBits = 40;
constexpr i32 kLanguageElementBits = 24;

constexpr u8 kDcsGsm7 = 0x00;
constexpr u8 kDcsUcs2 = 0x08;

u32 valid_language(u32 identifier) noexcept {
  return identifier < language_count ? identifier : 0;
}

i32 septets_for_bits(i32 bits) noexcept {
  return (bits + 6) / 7;
}

// Whether the encoder may choose this position: never the escape, and a
// space only at the space's own place in a locking table (everywhere else a
// space stands for an unassigned position).
bool is_choosable(const u32* table, u32 septet, bool locking) noexcept {
  if (septet == kEscape) return false;
  return table[septet] != kSpace || (locking && septet == kSpace);
}

// The septet of a code point in a table, searched from 127 down, or -1.
i32 find_septet(const u32* table, u32 code_point, bool locking) noexcept {
  for (u32 septet = 128; septet-- > 0;) {
    if (table[septet] == code_point && is_choosable(table, septet, locking)) return static_cast<i32>(septet);
  }
  return -1;
}

// Calls `visit` with each code point of the text; bytes that start no valid
// character are skipped.
template <class Visit>
void for_each_code_point(string_const_ref text, Visit visit) {
  i32 at = 0;
  while (at < text.size()) {
    u32 code_point = 0;
    const i32 length = utf8::decode(code_point, text.sub(at));
    if (length == 0) {
      ++at;
      continue;
    }
    visit(code_point);
    at += length;
  }
}

void append_utf8(string& out, u32 code_point) {
  const utf8::encoded e = utf8::encode(code_point);
  out.append(string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
}

// Where the segments of a message start, in units of its character data
// (septets or UTF-16 units), given each character's unit count: everything
// in one segment when it fits with the single-segment header, else segments
// that each start with `multi_header_bits` and take whole characters while
// their bit count stays at most 1120.
class segmenter {
 public:
  segmenter(i32 unit_bits, i32 single_header_bits, i32 multi_header_bits) noexcept
      : unit_bits_(unit_bits), single_header_bits_(single_header_bits), multi_header_bits_(multi_header_bits) {}

  // One character of `units` units.
  void add(i32 units) {
    character_units_.push_back(units);
    total_units_ += units;
  }

  // The unit index at which each segment starts (the first is 0).
  array<i32> starts() const {
    array<i32> out;
    out.push_back(0);
    if (single_header_bits_ + total_units_ * unit_bits_ <= kSegmentBits) return out;
    i32 used = multi_header_bits_;
    i32 position = 0;
    for (const i32 units : character_units_) {
      if (used + units * unit_bits_ > kSegmentBits) {
        out.push_back(position);
        used = multi_header_bits_;
      }
      used += units * unit_bits_;
      position += units;
    }
    return out;
  }

 private:
  i32 unit_bits_;
  i32 single_header_bits_;
  i32 multi_header_bits_;
  i32 total_units_ = 0;
  array<i32> character_units_;
};

// The septets of a text with the given tables (an escape before each
// character of the single shift table) and their segmentation. A character
// in neither table counts as an escaped space; encode_text never meets one.
struct gsm7_layout {
  array<u8> septets;
  array<i32> starts;
  i32 language_elements = 0;

  gsm7_layout(string_const_ref text, u32 locking, u32 single) {
    language_elements = (locking != 0 ? 1 : 0) + (single != 0 ? 1 : 0);
    const u32* locking_table = kLockingTables[locking];
    const u32* single_table = kSingleTables[single];
    segmenter segments(7, single_header_bits(), multi_header_bits());
    for_each_code_point(text, [&](u32 code_point) {
      const i32 septet = find_septet(locking_table, code_point, true);
      if (septet >= 0) {
        septets.push_back(static_cast<u8>(septet));
        segments.add(1);
        return;
      }
      const i32 shifted = find_septet(single_table, code_point, false);
      septets.push_back(static_cast<u8>(kEscape));
      septets.push_back(static_cast<u8>(shifted >= 0 ? shifted : static_cast<i32>(kSpace)));
      segments.add(2);
    });
    starts = segments.starts();
  }

  // Header bits rounded up to whole septets.
  i32 single_header_bits() const noexcept {
    if (language_elements == 0) return 0;
    return septets_for_bits(kHeaderLengthBits + kLanguageElementBits * language_elements) * 7;
  }
  i32 multi_header_bits() const noexcept {
    return septets_for_bits(kHeaderLengthBits + kConcatenationBits + kLanguageElementBits * language_elements) * 7;
  }
};

// Code points that UTF-16 cannot carry (surrogate code points, values past
// U+10FFFF) are sent as U+FFFD.
u32 sendable(u32 code_point) noexcept {
  if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) return kReplacement;
  return code_point;
}

// The UTF-16 units of a text and their segmentation; a surrogate pair is
// one character, so no segment boundary falls inside it.
struct ucs2_layout {
  array<u16> units;
  array<i32> starts;

  explicit ucs2_layout(string_const_ref text) {
    segmenter segments(16, 0, kHeaderLengthBits + kConcatenationBits);
    for_each_code_point(text, [&](u32 code_point) {
      code_point = sendable(code_point);
      if (code_point < 0x10000) {
        units.push_back(static_cast<u16>(code_point));
        segments.add(1);
      } else {
        code_point -= 0x10000;
        units.push_back(static_cast<u16>(0xD800 | code_point >> 10));
        units.push_back(static_cast<u16>(0xDC00 | (code_point & 0x3FF)));
        segments.add(2);
      }
    });
    starts = segments.starts();
  }
};

// Appends segment `index` of `count` with its numbers and coding scheme.
text_part& append_part(array<text_part>& out, u32 reference, i32 index, i32 count, u8 data_coding_scheme) {
  text_part& part = out.emplace_back();
  part.reference = reference;
  part.total = static_cast<u32>(count);
  part.sequence = static_cast<u32>(index + 1);
  part.data_coding_scheme = data_coding_scheme;
  return part;
}

// Appends the concatenation element with an 8-bit reference.
void append_concatenation(array<u8>& header, const text_part& part) {
  const u8 element[5] = {kConcatenation8, 3, static_cast<u8>(part.reference), static_cast<u8>(part.total),
                         static_cast<u8>(part.sequence)};
  header.append(element, 5);
}

// Writes septets least significant bit first from bit `first_bit` of the
// user data (whose earlier octets are already there), the last partial
// octet with zero high bits.
void pack_septets(array<u8>& user_data, i32 first_bit, array_const_ref<u8> septets) {
  const i32 end_bit = first_bit + septets.size() * 7;
  const i32 old_size = user_data.size();
  user_data.resize((end_bit + 7) / 8);
  for (i32 i = old_size; i < user_data.size(); ++i) user_data[i] = 0;
  i32 bit = first_bit;
  for (const u8 septet : septets) {
    const i32 at = bit / 8;
    const i32 shift = bit % 8;
    user_data[at] = static_cast<u8>(user_data[at] | septet << shift);
    if (shift > 1) user_data[at + 1] = static_cast<u8>(user_data[at + 1] | septet >> (8 - shift));
    bit += 7;
  }
}

void encode_gsm7(array<text_part>& out, string_const_ref text, u32 reference, u32 locking, u32 single) {
  const gsm7_layout layout(text, locking, single);
  const i32 count = layout.starts.size();
  for (i32 i = 0; i < count; ++i) {
    text_part& part = append_part(out, reference, i, count, kDcsGsm7);
    array<u8> header;
    if (locking != 0) {
      const u8 element[3] = {kLockingShiftElement, 1, static_cast<u8>(locking)};
      header.append(element, 3);
    }
    if (single != 0) {
      const u8 element[3] = {kSingleShiftElement, 1, static_cast<u8>(single)};
      header.append(element, 3);
    }
    if (count > 1) append_concatenation(header, part);
    i32 header_septets = 0;
    if (!header.empty()) {
      part.has_header = true;
      part.user_data.push_back(static_cast<u8>(header.size()));
      part.user_data.append(header);
      header_septets = septets_for_bits(part.user_data.size() * 8);
    }
    const i32 begin = layout.starts[i];
    const i32 end = i + 1 < count ? layout.starts[i + 1] : layout.septets.size();
    const array_const_ref<u8> septets = layout.septets.ref().sub(begin, end - begin);
    pack_septets(part.user_data, header_septets * 7, septets);
    part.user_data_length = static_cast<u32>(header_septets + septets.size());
  }
}

void encode_ucs2(array<text_part>& out, string_const_ref text, u32 reference) {
  const ucs2_layout layout(text);
  const i32 count = layout.starts.size();
  for (i32 i = 0; i < count; ++i) {
    text_part& part = append_part(out, reference, i, count, kDcsUcs2);
    if (count > 1) {
      part.has_header = true;
      part.user_data.push_back(5);
      append_concatenation(part.user_data, part);
    }
    const i32 end = i + 1 < count ? layout.starts[i + 1] : layout.units.size();
    for (i32 u = layout.starts[i]; u < end; ++u) part.user_data.append_uint16_be(layout.units[u]);
    part.user_data_length = static_cast<u32>(part.user_data.size());
  }
}

// The user-data header length octet, when it fits the user data: false for
// an empty user data or a length that leaves no room after it.
bool header_length(const text_part& part, i32& length) noexcept {
  if (part.user_data.empty() || part.user_data[0] >= part.user_data.size()) return false;
  length = part.user_data[0];
  return true;
}

text_result decode_gsm7(string& out, const text_part& part) {
  u32 locking = 0;
  u32 single = 0;
  i32 septets = static_cast<i32>(part.user_data_length & 0x7FFFFFFF);
  i32 first_bit = 0;
  if (part.has_header) {
    i32 length = 0;
    if (!header_length(part, length)) return text_result::invalid_header;
    // Elements lie in octets 1..length; each is {identifier, length, data}.
    const array_const_ref<u8> header = part.user_data.ref().sub(1, length);
    i32 at = 0;
    while (header.size() - at >= 2 && header[at + 1] <= header.size() - at - 2) {
      const u8 identifier = header[at];
      const u8 size = header[at + 1];
      if (size == 1 && header[at + 2] >= 1 && header[at + 2] < language_count) {
        if (identifier == kLockingShiftElement) locking = header[at + 2];
        if (identifier == kSingleShiftElement) single = header[at + 2];
      }
      at += 2 + size;
    }
    const i32 header_septets = septets_for_bits((length + 1) * 8);
    septets = septets > header_septets ? septets - header_septets : 0;
    first_bit = header_septets * 7;
  }
  append_septets(out, part.user_data, first_bit, septets, locking, single);
  return text_result::ok;
}

bool is_high_surrogate(u32 unit) noexcept {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(u32 unit) noexcept {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Appends UTF-16 units of a UCS-2 segment. `pending` carries a high
// surrogate that ended the previous segment (0 for none) in and the one that
// ends this segment out, so that a pair split by another sender still
// joins; a surrogate without its partner becomes U+FFFD.
text_result decode_ucs2(string& out, const text_part& part, u32& pending) {
  i32 at = 0;
  if (part.has_header) {
    i32 length = 0;
    if (!header_length(part, length)) return text_result::invalid_header;
    at = length + 1;
  }
  for (; at + 1 < part.user_data.size(); at += 2) {
    const u32 unit = static_cast<u32>(part.user_data[at]) << 8 | part.user_data[at + 1];
    if (pending != 0) {
      if (is_low_surrogate(unit)) {
        append_utf8(out, 0x10000 + ((pending - 0xD800) << 10) + (unit - 0xDC00));
        pending = 0;
        continue;
      }
      append_utf8(out, kReplacement);
      pending = 0;
    }
    if (is_high_surrogate(unit)) {
      pending = unit;
    } else {
      append_utf8(out, is_low_surrogate(unit) ? kReplacement : unit);
    }
  }
  return text_result::ok;
}

void flush_pending(string& out, u32& pending) {
  if (pending != 0) append_utf8(out, kReplacement);
  pending = 0;
}

// decode_part() with a surrogate carried between consecutive UCS-2
// segments (see decode_ucs2); other codings end what is pending.
text_result decode_part_carrying(string& out, const text_part& part, u32& pending) {
  const u8 dcs = part.data_coding_scheme;
  if (is_compressed(dcs)) {
    flush_pending(out, pending);
    return text_result::compressed;
  }
  if (is_gsm7(dcs)) {
    flush_pending(out, pending);
    return decode_gsm7(out, part);
  }
  if (is_ucs2(dcs)) {
    const text_result result = decode_ucs2(out, part, pending);
    if (result != text_result::ok) flush_pending(out, pending);
    return result;
  }
  flush_pending(out, pending);
  return text_result::unsupported_coding;
}

}  // namespace

string_const_ref language_name(u32 identifier) noexcept {
  static constexpr const char* kNames[language_count] = {
      "Unspecified", "Turkish",   "Spanish", "Portuguese", "Bengali", "Gujarati", "Hindi",
      "Kannada",     "Malayalam", "Oriya",   "Punjabi",    "Tamil",   "Telugu",   "Urdu",
  };
  return identifier < language_count ? string_const_ref(kNames[identifier]) : string_const_ref("!!!");
}

u32 locking_shift_char(u32 identifier, u32 septet) noexcept {
  return kLockingTables[valid_language(identifier)][septet & 0x7F];
}

u32 single_shift_char(u32 identifier, u32 septet) noexcept {
  return kSingleTables[valid_language(identifier)][septet & 0x7F];
}

bool is_compressed(u8 data_coding_scheme) noexcept {
  return (data_coding_scheme & 0xF0) < 0x40 && (data_coding_scheme & 0x20) != 0;
}

bool is_gsm7(u8 data_coding_scheme) noexcept {
  const u32 group = data_coding_scheme >> 4;
  if (group < 4) return (data_coding_scheme & 0x0C) == 0;
  if (group == 0xC || group == 0xD) return true;
  if (group == 0xF) return (data_coding_scheme & 0x04) == 0;
  return false;
}

bool is_ucs2(u8 data_coding_scheme) noexcept {
  const u32 group = data_coding_scheme >> 4;
  if (group < 4) return (data_coding_scheme & 0x0C) == 0x08;
  return group == 0xE;
}

i32 select_single_shift(string_const_ref text, u32 locking) {
  const u32* locking_table = kLockingTables[valid_language(locking)];
  u32 candidates = (1u << language_count) - 1;
  for_each_code_point(text, [&](u32 code_point) {
    if (candidates == 0 || find_septet(locking_table, code_point, true) >= 0) return;
    for (u32 id = 0; id < language_count; ++id) {
      if ((candidates >> id & 1) != 0 && find_septet(kSingleTables[id], code_point, false) < 0) {
        candidates &= ~(1u << id);
      }
    }
  });
  if (candidates == 0) return -1;
  return __builtin_ctz(candidates);
}

i32 count_parts_gsm7(string_const_ref text, u32 locking, u32 single) {
  return gsm7_layout(text, valid_language(locking), valid_language(single)).starts.size();
}

i32 count_parts_ucs2(string_const_ref text) {
  return ucs2_layout(text).starts.size();
}

void encode_text(array<text_part>& out, string_const_ref text, u32 reference, u32 locking) {
  locking = valid_language(locking);
  const i32 single = select_single_shift(text, locking);
  if (single < 0) {
    encode_ucs2(out, text, reference);
  } else {
    encode_gsm7(out, text, reference, locking, static_cast<u32>(single));
  }
}

text_result decode_part(string& out, const text_part& part) {
  u32 pending = 0;
  const text_result result = decode_part_carrying(out, part, pending);
  flush_pending(out, pending);
  return result;
}

text_result decode_parts(string& out, array_const_ref<text_part> parts, string_const_ref placeholder) {
  text_result result = text_result::ok;
  bool placeholder_last = false;
  u32 pending = 0;
  auto stand_in = [&] {
    flush_pending(out, pending);
    if (!placeholder_last) out.append(placeholder);
    placeholder_last = true;
  };
  for (i32 i = 0; i < parts.size(); ++i) {
    const text_part& part = parts[i];
    const u32 expected = i == 0 ? 1 : parts[i - 1].sequence + 1;
    if (part.sequence != expected) {
      result = text_result::incomplete;
      stand_in();
    }
    const i32 before = out.size();
    const text_result part_result = decode_part_carrying(out, part, pending);
    const bool gave_text = out.size() > before || pending != 0;
    if (gave_text) placeholder_last = false;
    if (part_result != text_result::ok) {
      if (!gave_text) stand_in();
      if (result == text_result::ok) result = part_result;
    }
  }
  if (!parts.empty() && parts[parts.size() - 1].sequence != parts[parts.size() - 1].total) {
    result = text_result::incomplete;
    stand_in();
  }
  flush_pending(out, pending);
  return result;
}

text_result decode_parts_with_ellipsis(string& out, array_const_ref<text_part> parts) {
  return decode_parts(out, parts, "(\u22EF)");
}

void append_septets(string& out, array_const_ref<u8> octets, i32 first_bit, i32 count, u32 locking, u32 single) {
  const u32* locking_table = kLockingTables[valid_language(locking)];
  const u32* single_table = kSingleTables[valid_language(single)];
  const i64 bits = static_cast<i64>(octets.size()) * 8;
  bool escaped = false;
  i64 bit = first_bit;
  for (i32 i = 0; i < count && bit + 7 <= bits; ++i, bit += 7) {
    const i32 at = static_cast<i32>(bit / 8);
    const i32 shift = static_cast<i32>(bit % 8);
    u32 value = static_cast<u32>(octets[at]) >> shift;
    if (shift > 1) value |= static_cast<u32>(octets[at + 1]) << (8 - shift);
    const u32 septet = value & 0x7F;
    if (septet == kEscape) {
      escaped = true;
      continue;
    }
    append_utf8(out, escaped ? single_table[septet] : locking_table[septet]);
    escaped = false;
  }
}

}  // namespace orv::protocol::umts_sms
