// Fuzz target of the charset conversions: the first byte chooses the
// source encoding, the second a target, the rest is the text.
// Properties: conversion to UTF-8 gives text the UTF-8 reader reads whole
// (lone surrogates and UTF-32 values up to 0x1FFFFF are carried through as
// themselves, by design); when that
// text is strict UTF-8 it converts to each Unicode encoding and back
// unchanged and without substitutions; every pair of encodings converts
// without fault; numbers outside 1..12 are refused before anything is
// appended.
#include <cstddef>
#include <cstdint>

#include "orv_charset.h"
#include "orv_fuzz_check.h"
#include "orv_unicode.h"

namespace {

using orv::string;
using orv::string_const_ref;
using orv::u32;

// Whether the UTF-8 reader reads the whole text; `strict` also refuses
// surrogates, which no Unicode encoding carries on their own.
bool reads_whole(string_const_ref text, bool strict) {
  orv::i32 at = 0;
  while (at < text.size()) {
    u32 code_point = 0;
    const orv::i32 length = orv::utf8::decode(code_point, text.sub(at));
    if (length <= 0) return false;
    if (strict && (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const u32 source = 1 + data[0] % 12;
  const u32 target = 1 + data[1] % 12;
  const string_const_ref text(reinterpret_cast<const char*>(data) + 2, static_cast<orv::i32>(size - 2));

  string utf8;
  ORV_FUZZ_CHECK(orv::charset::convert(utf8, orv::charset::utf_8, text, source, 0xFFFD) != orv::charset::bad_number);
  ORV_FUZZ_CHECK(reads_whole(utf8.ref(), false));

  for (u32 unicode = orv::charset::utf_8; unicode <= orv::charset::utf_32le && reads_whole(utf8.ref(), true); ++unicode) {
    string encoded;
    ORV_FUZZ_CHECK(orv::charset::convert(encoded, unicode, utf8.ref(), orv::charset::utf_8, 0xFFFD) == 0);
    string back;
    ORV_FUZZ_CHECK(orv::charset::convert(back, orv::charset::utf_8, encoded.ref(), unicode, 0xFFFD) == 0);
    ORV_FUZZ_CHECK(back == utf8);
  }

  string other;
  (void)orv::charset::convert(other, target, text, source, 0xFFFD);
  string refused("kept");
  ORV_FUZZ_CHECK(orv::charset::convert(refused, 13, text, source, 0xFFFD) == orv::charset::bad_number);
  ORV_FUZZ_CHECK(refused == "kept");
  return 0;
}
