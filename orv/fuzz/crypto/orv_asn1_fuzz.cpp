// Fuzz target of the BER/DER reader: the input is read as a run of
// elements, constructed ones recursively. Checked properties:
// - every reader moves forward: the rest after an element is a suffix of
//   its input, and the contents lie inside the element;
// - an element written back with its tag and contents reads back to the
//   same tag and contents;
// - OBJECT IDENTIFIER, BIT STRING and small INTEGER contents that decode
//   re-encode to contents that decode to the same value;
// - the string conversions never fail harder than "malformed".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_asn1.h"
#include "orv_fuzz_bytes.h"
#include "orv_fuzz_check.h"

namespace {

using orv::array;
using orv::i32;
using orv::u32;
using orv::u8;
namespace asn1 = orv::asn1;

void check_contents(asn1::tag tag, asn1::input contents) {
  if (tag == asn1::tag_oid) {
    array<u32> arcs;
    if (asn1::decode_oid(arcs, contents)) {
      array<u8> written;
      asn1::write_oid_contents(arcs, written);
      array<u32> again;
      ORV_FUZZ_CHECK(asn1::decode_oid(again, written.ref()) && again.size() == arcs.size());
      for (i32 i = 0; i < arcs.size(); ++i) ORV_FUZZ_CHECK(arcs[i] == again[i]);
      orv::string text;
      asn1::oid_to_text(arcs, text);
    }
  } else if (tag == asn1::tag_bit_string) {
    asn1::bit_string value;
    if (asn1::decode_bit_string(value, contents)) {
      array<u8> written;
      asn1::write_bit_string_contents(value, written);
      ORV_FUZZ_CHECK(orv::fuzzing::same_bytes(written.ref(), contents));
    }
  } else if (tag == asn1::tag_integer) {
    u32 value = 0;
    if (asn1::decode_integer(value, contents)) {
      // Written as a non-negative INTEGER: a value from 2^31 takes a
      // leading 00 that the 1-to-4-octet reader does not take.
      array<u8> written;
      asn1::write_integer_contents(written, value);
      const asn1::input digits = written.size() == 5 ? written.ref().sub(1) : written.ref();
      u32 again = 0;
      ORV_FUZZ_CHECK(asn1::decode_integer(again, digits) && again == value);
    }
    array<u8> minimal;
    asn1::write_integer_contents(minimal, contents);
    ORV_FUZZ_CHECK(!minimal.empty());
  } else {
    orv::string text;
    asn1::decode_printable_string(text, contents);
    asn1::decode_bmp_string(text, contents);
    asn1::decode_universal_string(text, contents);
    asn1::decode_7bit_string(text, contents);
  }
}

void walk(asn1::input in, int depth) {
  while (!in.empty()) {
    asn1::tag tag = 0;
    asn1::input contents;
    asn1::input rest;
    if (!asn1::read_element(tag, in, contents, &rest)) return;
    // Forward only: rest is the input's tail; contents lie before it.
    ORV_FUZZ_CHECK(rest.data() + rest.size() == in.data() + in.size() && rest.size() < in.size());
    ORV_FUZZ_CHECK(contents.data() >= in.data() && contents.data() + contents.size() == rest.data());

    array<u8> written;
    asn1::write_element(written, tag, contents);
    asn1::tag again = 0;
    asn1::input again_contents;
    asn1::input after;
    ORV_FUZZ_CHECK(asn1::read_element(again, written.ref(), again_contents, &after));
    ORV_FUZZ_CHECK(again == tag && after.empty() && orv::fuzzing::same_bytes(again_contents, contents));

    check_contents(tag, contents);
    if ((tag & asn1::constructed) != 0 && depth < 16) walk(contents, depth + 1);
    in = rest;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  walk(asn1::input(data, static_cast<i32>(size)), 0);
  return 0;
}
