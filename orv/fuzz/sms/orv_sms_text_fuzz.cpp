// Fuzz target of the SMS text codec. The input serves twice: as message
// text to encode (its first byte also chooses the locking table), and as a
// received segment (coding scheme, length, header flag, then user data).
// Properties: encoding gives as many segments as the counting functions
// say, each within 140 octets and 160 septets or 140 octets of TP-UDL, and
// decoding them gives the text back, with what UTF-8 cannot carry dropped
// and what UTF-16 cannot carry replaced by U+FFFD; any segment decodes to
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_fuzz_check.h"
#include "orv_fuzz_text.h"
#include "orv_sms_text.h"
#include "orv_unicode.h"

namespace {

using namespace orv;
using namespace orv::protocol::umts_sms;

// The text as the codec sees it: bytes that start no character dropped,
// code points without a UTF-16 form replaced.
string cleaned(string_const_ref text) {
  string out;
  i32 at = 0;
  while (at < text.size()) {
    u32 code_point = 0;
    const i32 length = utf8::decode(code_point, text.sub(at));
    if (length == 0) {
      ++at;
      continue;
    }
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) code_point = 0xFFFD;
    const utf8::encoded e = utf8::encode(code_point);
    out.append(string_const_ref(reinterpret_cast<const char*>(e.bytes), e.count));
    at += length;
  }
  return out;
}

void fuzz_encoding(string_const_ref text, u32 locking) {
  array<text_part> parts;
  encode_text(parts, text, 0x1234, locking);
  ORV_FUZZ_CHECK(!parts.empty());
  const u32 table = locking < language_count ? locking : 0;
  const i32 single = select_single_shift(text, table);
  ORV_FUZZ_CHECK(parts.size() == (single < 0 ? count_parts_ucs2(text) : count_parts_gsm7(text, table, static_cast<u32>(single))));
  for (i32 i = 0; i < parts.size(); ++i) {
    const text_part& part = parts[i];
    ORV_FUZZ_CHECK(part.sequence == static_cast<u32>(i + 1) && part.total == static_cast<u32>(parts.size()));
    ORV_FUZZ_CHECK(part.user_data.size() <= 140);
    ORV_FUZZ_CHECK(part.user_data_length <= (is_ucs2(part.data_coding_scheme) ? 140u : 160u));
    ORV_FUZZ_CHECK(part.has_header == (parts.size() > 1 || (single >= 0 && (single > 0 || table != 0))));
  }
  string back;
  ORV_FUZZ_CHECK(decode_parts_with_ellipsis(back, parts) == text_result::ok);
  const string want = cleaned(text);
  ORV_FUZZ_CHECK(back.ref() == want.ref());
}

void fuzz_decoding(string_const_ref input) {
  if (input.size() < 3) return;
  text_part part;
  part.data_coding_scheme = static_cast<u8>(input[0]);
  part.user_data_length = static_cast<u8>(input[1]);
  part.has_header = (input[2] & 1) != 0;
  part.sequence = 1;
  part.total = 1 + (static_cast<u8>(input[2]) >> 7);
  const string_const_ref user_data = input.sub(3);
  part.user_data.assign(array_const_ref<u8>(reinterpret_cast<const u8*>(user_data.data()), user_data.size()));
  string text;
  const text_result result = decode_part(text, part);
  ORV_FUZZ_CHECK(result >= text_result::ok && result <= text_result::compressed);
  ORV_FUZZ_CHECK(fuzzing::is_utf8(text));
  string joined;
  (void)decode_parts_with_ellipsis(joined, array_const_ref<text_part>(&part, 1));
  ORV_FUZZ_CHECK(fuzzing::is_utf8(joined));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  const string_const_ref input(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  const u32 locking = size > 0 ? (data[0] & 0x0F) : 0;
  fuzz_encoding(input, locking);
  fuzz_decoding(input);
  return 0;
}
