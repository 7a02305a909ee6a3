// orv_icu_transliterator.h: an ICU transform (named by an ICU transform id,
// for example "Any-Latin; Latin-ASCII") run over UTF-8 text.
// The text travels to ICU as UTF-16 in a work buffer the object keeps between
// calls, sized for the result to grow by half; a longer result takes a second
// pass with a buffer of the size ICU asked for.
// Owns: the ICU transliterator handle and the work buffer (wiped when freed).
// Thread: one thread at a time per object; objects are independent.
// Errors: nothing is thrown for ICU failures. A transform that ICU does not
//   know, or an ICU without the transliterator entries, leaves the object
//   empty, and an empty object copies its input unchanged. Opening reports a
//   Debug incident with the id, the direction, the handle and ICU's status.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::icu {

class transliterator : noncopyable {
 public:
  enum class direction { forward, reverse };

  transliterator(string_const_ref transform_id, direction way);
  ~transliterator();

  // Appends the transformed input (invalid UTF-8 reads as U+FFFD) to
  // `output`; returns `output`.
  string& transliterate(string& output, string_const_ref input);

  bool is_open() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_;   // UTransliterator; null when empty
  string buffer_;  // UTF-16LE work text
};

}  // namespace orv::icu
