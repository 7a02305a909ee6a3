#include "orv_sms_address.h"

#include <utility>

#include "orv_sms_text.h"

namespace orv::protocol::umts_sms {
namespace {

// Semi-octet values 10-14; 15 is the filler.
constexpr char kSemiOctetChars[] = "0123456789*#ABC";
constexpr u8 kFiller = 15;

// The semi-octet value of an address character, or -1.
i32 semi_octet(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  switch (c) {
    case '*':
      return 10;
    case '#':
      return 11;
    case 'A':
    case 'a':
      return 12;
    case 'B':
    case 'b':
      return 13;
    case 'C':
    case 'c':
      return 14;
    default:
      return -1;
  }
}

// Appends the characters of one semi-octet (nothing for the filler).
void append_semi_octet(string& out, u32 value) {
  if (value != kFiller) out.append(kSemiOctetChars[value], 1);
}

// Two swapped decimal digits (tens in the low nibble): false when either
// is above 9.
bool read_swapped_decimal(u8 octet, u16& value) noexcept {
  const u32 tens = octet & 0x0Fu;
  const u32 units = octet >> 4;
  if (tens > 9 || units > 9) return false;
  value = static_cast<u16>(tens * 10 + units);
  return true;
}

// Ten digit octets hold at most 20 digits (TS 23.040 clause 9.1.2.5 caps
// the address value at 10 octets).
constexpr i32 kMaxDigitOctets = 10;

}  // namespace

bool is_address_char(char c) noexcept {
  return semi_octet(c) >= 0;
}

void write_address(const address& value, array<u8>& out, length_rule rule) {
  const i32 length_at = out.size();
  out.push_back(0);
  out.push_back(static_cast<u8>(0x80 | (value.type_of_number & 7) << 4 | (value.numbering_plan & 0x0F)));
  u32 accepted = 0;
  i32 low = -1;  // the first character of an unfinished pair
  for (const char c : value.digits) {
    const i32 v = semi_octet(c);
    if (v < 0) continue;
    ++accepted;
    if (low < 0) {
      low = v;
    } else {
      out.push_back(static_cast<u8>(v << 4 | low));
      low = -1;
    }
  }
  if (low >= 0) out.push_back(static_cast<u8>(kFiller << 4 | low));
  out[length_at] = static_cast<u8>(rule == length_rule::octets ? out.size() - length_at - 1 : accepted);
}

bool read_address(address& out, length_rule rule, byte_view& input, byte_view* rest, string_const_ref& error) {
  error = "Address: Unexpected end of data";
  if (input.size() < 2) return false;
  const u32 length = input[0];
  const u8 type = input[1];
  error = "Address: Invalid address type field (bit7 == 0)";
  if ((type & 0x80) == 0) return false;

  error = "Address: Invalid address length";
  i32 digit_octets;
  if (rule == length_rule::octets) {
    if (length == 0) return false;
    digit_octets = static_cast<i32>(length) - 1;
  } else {
    digit_octets = static_cast<i32>(length + 1) / 2;
  }
  if (digit_octets > kMaxDigitOctets || digit_octets > input.size() - 2) return false;
  const byte_view digits = input.sub(2, digit_octets);

  address parsed;
  parsed.type_of_number = static_cast<u8>(type >> 4 & 7);
  parsed.numbering_plan = static_cast<u8>(type & 0x0F);
  if (parsed.type_of_number == alphanumeric_type) {
    // The useful semi-octets give the septet count (TS 23.040 clause
    // 9.1.2.5); the octet rule has only whole octets to go by.
    const i32 septets = rule == length_rule::octets ? digit_octets * 8 / 7 : static_cast<i32>(length) * 4 / 7;
    append_septets(parsed.digits, digits, 0, septets, 0, 0);
  } else {
    for (const u8 octet : digits) {
      append_semi_octet(parsed.digits, octet & 0x0Fu);
      append_semi_octet(parsed.digits, octet >> 4);
    }
  }
  out = std::move(parsed);
  input = input.sub(2 + digit_octets);
  if (rest != nullptr) *rest = input;
  return true;
}

bool read_timestamp(timestamp& out, byte_view& input, byte_view* rest, string_const_ref& error) {
  error = "Timestamp: Unexpected end of data";
  if (input.size() < 7) return false;
  static constexpr const char* kFieldErrors[6] = {
      "Timestamp: Invalid year encoding",   "Timestamp: Invalid month encoding",
      "Timestamp: Invalid day encoding",    "Timestamp: Invalid hour encoding",
      "Timestamp: Invalid minute encoding", "Timestamp: Invalid second encoding",
  };
  u16 fields[6];
  for (i32 i = 0; i < 6; ++i) {
    error = kFieldErrors[i];
    if (!read_swapped_decimal(input[i], fields[i])) return false;
  }
  error = "Timestamp: Invalid time-zone encoding";
  const u8 zone = input[6];
  const u32 units = zone >> 4;
  if (units > 9) return false;
  const i32 quarters = static_cast<i32>((zone & 7u) * 10 + units);

  out.time = time::parts(static_cast<u16>(2000 + fields[0]), fields[1], fields[2], fields[3], fields[4], fields[5]);
  out.utc_offset_minutes = (zone & 0x08) != 0 ? -15 * quarters : 15 * quarters;
  input = input.sub(7);
  if (rest != nullptr) *rest = input;
  return true;
}

}  // namespace orv::protocol::umts_sms
