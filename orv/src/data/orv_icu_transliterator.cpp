#include "orv_icu_transliterator.h"

#include <bit>

#include "orv_charset.h"
#include "orv_icu_entry_points.h"
#include "orv_incident.h"
#include "orv_utf.h"

namespace orv::icu {

// The work buffer is handed to ICU as UChar: UTF-16LE bytes are native units.
static_assert(std::endian::native == std::endian::little);

namespace {

// Replaces the work buffer's content by the input as UTF-16LE; returns the
// input's length in units.
i32 load(string& buffer, string_const_ref input) {
  buffer.resize(0);
  charset::append_utf8_as_utf16le_bytes(buffer, input);
  return buffer.size() / 2;
}

// The work buffer size for `bytes` bytes, kept to whole units and to what a
// string can hold (a clamped buffer only shortens what ICU may return).
i32 room(i64 bytes) {
  constexpr i64 most = string::max_capacity & ~i64{1};
  return static_cast<i32>(bytes < most ? bytes : most);
}

}  // namespace

transliterator::transliterator(string_const_ref transform_id, direction way) : handle_(nullptr) {
  const entry_points& icu = entry_points::get();
  if (icu.transliterator_open == nullptr || icu.transliterate == nullptr || icu.transliterator_close == nullptr) {
    return;
  }
  const string id(transform_id);  // ICU reads up to a NUL
  UErrorCode status = U_ZERO_ERROR;
  handle_ = icu.transliterator_open(id.c_str(), way == direction::forward ? UTRANS_FORWARD : UTRANS_REVERSE, nullptr, 0,
                                    nullptr, &status);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::icu::transliterator::transliterator")
        .set_attribute("Transform Id", id)
        .set_attribute("Direction", way == direction::forward ? "Forward" : "Reverse")
        .set_address_value_attribute("Transliterator", reinterpret_cast<std::uintptr_t>(handle_))
        .set_int_attribute("Status", static_cast<i32>(status));
  }
}

transliterator::~transliterator() {
  if (handle_ != nullptr) entry_points::get().transliterator_close(static_cast<UTransliterator*>(handle_));
}

string& transliterator::transliterate(string& output, string_const_ref input) {
  if (handle_ == nullptr || input.empty()) return output.append(input);
  const entry_points& icu = entry_points::get();

  // Room for the result to grow by half without a second pass.
  const i32 units = load(buffer_, input);
  buffer_.resize(room(3 * i64{units} + units % 2));
  i32 length = units;
  i32 limit = units;
  UErrorCode status = U_ZERO_ERROR;
  icu.transliterate(static_cast<UTransliterator*>(handle_), reinterpret_cast<UChar*>(buffer_.data()), &length,
                    buffer_.size() / 2, 0, &limit, &status);
  if (length > buffer_.size() / 2) {
    // ICU reported the length it needs: start again from the input.
    const i32 needed = length;
    load(buffer_, input);
    buffer_.resize(room(2 * i64{needed} + 2));
    length = units;
    limit = units;
    status = U_ZERO_ERROR;
    icu.transliterate(static_cast<UTransliterator*>(handle_), reinterpret_cast<UChar*>(buffer_.data()), &length,
                      buffer_.size() / 2, 0, &limit, &status);
  }
  if (length > buffer_.size() / 2) length = buffer_.size() / 2;
  if (length < 0) length = 0;
  utf::append_utf8_from_utf16le(output, buffer_.ref().sub(0, 2 * length));
  return output;
}

}  // namespace orv::icu
