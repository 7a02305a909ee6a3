// Fuzz target of base64 (both alphabets) and hexadecimal text.
// Properties: a decoder never claims more characters than it was given;
// what it decoded, encoded again, decodes whole to the same bytes; the
// input's own bytes encoded (also in lines) decode whole to themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orv_base64.h"
#include "orv_fuzz_check.h"

namespace {

using orv::array;
using orv::i32;
using orv::string;
using orv::string_const_ref;
using orv::u8;

bool same(const array<u8>& a, orv::array_const_ref<u8> b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), static_cast<size_t>(b.size())) == 0);
}

template <class Encode, class Decode>
void check_codec(string_const_ref text, orv::array_const_ref<u8> bytes, Encode encode, Decode decode) {
  array<u8> decoded;
  const i32 accepted = decode(decoded, text);
  ORV_FUZZ_CHECK(accepted >= 0 && accepted <= text.size());

  string encoded;
  encode(encoded, decoded.ref());
  array<u8> again;
  ORV_FUZZ_CHECK(decode(again, encoded.ref()) == encoded.size());
  ORV_FUZZ_CHECK(same(again, decoded.ref()));

  string own;
  encode(own, bytes);
  array<u8> own_back;
  ORV_FUZZ_CHECK(decode(own_back, own.ref()) == own.size());
  ORV_FUZZ_CHECK(same(own_back, bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  const orv::array_const_ref<u8> bytes(data, static_cast<i32>(size));
  for (const orv::base64::variant alphabet : {orv::base64::standard, orv::base64::url}) {
    check_codec(
        text, bytes, [&](string& out, orv::array_const_ref<u8> in) { orv::base64::encode_append(out, in, alphabet); },
        [&](array<u8>& out, string_const_ref in) { return orv::base64::decode_append(out, in, alphabet); });
    string wrapped;
    orv::base64::encode_append_wrapped(wrapped, bytes, 1 + static_cast<i32>(size % 76), "\r\n", alphabet);
    array<u8> back;
    ORV_FUZZ_CHECK(orv::base64::decode_append(back, wrapped.ref(), alphabet) == wrapped.size());
    ORV_FUZZ_CHECK(same(back, bytes));
  }
  check_codec(
      text, bytes, [](string& out, orv::array_const_ref<u8> in) { orv::hex::encode_append(out, in); },
      [](array<u8>& out, string_const_ref in) { return orv::hex::decode_append(out, in); });
  return 0;
}
