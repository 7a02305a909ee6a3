// orv_utf.h: whole-text conversions from UTF-16 and UTF-32 (either byte
// order) and from a restricted 7-bit repertoire to UTF-8, with a fixed policy
// for bad input: what cannot be read becomes the replacement (U+FFFD), each
// substitution is counted, and the count is returned so that callers can
// refuse text that needed any (certificate fields do).
// Rules that follow from the single-character readers (orv_unicode.h):
// - a high surrogate not followed by a low one is one substitution, and the
//   unit after it is read on its own; a lone low surrogate is written as its
//   three-byte form;
// - a final odd byte (UTF-16) or 1-3 final bytes (UTF-32) are one
//   substitution;
// - UTF-32 values 0x110000-0x1FFFFF are written as four-byte sequences;
//   values from 0x200000 become U+FFFD;
// - a byte-order mark is an ordinary character (U+FEFF): none is detected,
//   removed or written.
// Output is appended; nothing is cleared. One reservation per call (1.5
// output bytes per source unit) covers most texts.
// Thread: pure functions.
// Errors: output growth may throw "Requested capacity too large" (the
//   output then holds what was converted so far) or std::bad_alloc.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::utf {

// The state of a reader that walks a source one character at a time.
struct transcode_state {
  u32 replacement = 0xFFFD;  // written for undecodable input
  u32 current = 0xFFFD;      // the character read, preset to the replacement
  i32 length = 0;            // its length in source bytes; 0 = undecodable
  string_const_ref source;   // what is still unread
};

// Returned by append_utf8_from_restricted_7bit() for a refused control byte.
inline constexpr u32 refused = 0x7FFFFFFF;

u32 append_utf8_from_utf16be(string& out, string_const_ref bytes);
u32 append_utf8_from_utf16le(string& out, string_const_ref bytes);
u32 append_utf8_from_utf32be(string& out, string_const_ref bytes);
u32 append_utf8_from_utf32le(string& out, string_const_ref bytes);

// Text of a restricted 7-bit repertoire (certificate name strings): bytes
// from 0x80, the controls 0x1C-0x1F and the national-variant positions
// @ [ \ ] ^ ` { | } ~ become the replacement (U+FFFD when it cannot be
// written) and are counted; the shift and escape controls 0x0E, 0x0F and
// 0x1B stop the conversion and return `refused` (what was appended so far
// stays); every other byte stands for itself.
u32 append_utf8_from_restricted_7bit(string& out, string_const_ref bytes, u32 replacement);

namespace hidden {

// Collects converted characters in a stack chunk and appends them to the
// string a chunk at a time, so the per-character work is a store.
// flush() must be called at the end.
template <class C>
class chunked_appender {
 public:
  explicit chunked_appender(basic_string<C>& out) noexcept : out_(out) {}
  chunked_appender(const chunked_appender&) = delete;
  chunked_appender& operator=(const chunked_appender&) = delete;

  // Room for at least `n` (<= 8) more characters.
  C* room(i32 n) {
    if (used_ > kChunk - n) flush();
    return chunk_ + used_;
  }
  void commit(i32 n) noexcept { used_ += n; }
  void put(C c) { *room(1) = c, ++used_; }
  void flush() {
    if (used_ > 0) out_.append(array_const_ref<C>(chunk_, used_));
    used_ = 0;
  }

 private:
  static constexpr i32 kChunk = 512;
  basic_string<C>& out_;
  i32 used_ = 0;
  C chunk_[kChunk];
};

// Reserves room for `expected` more characters, clamped to the string's limit.
template <class C>
void reserve_more(basic_string<C>& out, i64 expected) {
  i64 wanted = static_cast<i64>(out.size()) + expected;
  if (wanted > basic_string<C>::max_capacity) wanted = basic_string<C>::max_capacity;
  out.reserve(static_cast<i32>(wanted));
}

}  // namespace hidden
}  // namespace orv::utf
