// Fuzz target of the read rules of preference keys, which take provisioned
// and stored texts.
// Properties: no rule throws on any text; what a rule reads writes a text
// that reads back to the same value (maps, whole numbers, bytes, trees and
// the named values), and the written text of a number or a map is a fixed
// point; a provisioning code keeps its whole text, and its short code
// starts its code. (Paths are only read and written: the path reader drops
// a trailing separator, so "a//" reads as "a/" and its text is no fixed
// point.)
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PreferenceKeys_ValueText.h"
#include "orv_fuzz_check.h"

namespace {

using PreferenceKeys::ValueText;

template <class T>
void checkValueRoundTrip(orv::string_const_ref text) {
  const T value = ValueText<T>::read(text);
  ORV_FUZZ_CHECK(ValueText<T>::read(ValueText<T>::write(value)) == value);
}

// The written text of what a text reads is read and written unchanged.
template <class T>
void checkTextFixedPoint(orv::string_const_ref text) {
  const orv::string written = ValueText<T>::write(ValueText<T>::read(text));
  ORV_FUZZ_CHECK(ValueText<T>::write(ValueText<T>::read(written)).ref() == written.ref());
}

bool startsWith(orv::string_const_ref text, orv::string_const_ref prefix) {
  return text.size() >= prefix.size() && text.sub(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));

  (void)ValueText<bool>::read(text);
  checkValueRoundTrip<unsigned short>(text);
  checkValueRoundTrip<int>(text);
  checkValueRoundTrip<unsigned int>(text);
  checkTextFixedPoint<double>(text);
  checkTextFixedPoint<float>(text);
  checkTextFixedPoint<orv::small_string_map>(text);
  (void)ValueText<orv::filesystem2::path>::write(ValueText<orv::filesystem2::path>::read(text));
  checkTextFixedPoint<orv::xml::tree>(text);
  checkValueRoundTrip<Softphone::IncomingCallsMode>(text);
  checkValueRoundTrip<Softphone::RingerSetting>(text);
  checkValueRoundTrip<PreferenceKeys::Data::QuickdialMode>(text);

  const orv::array<unsigned char> bytes = ValueText<orv::array<unsigned char>>::read(text);
  const orv::array<unsigned char> again =
      ValueText<orv::array<unsigned char>>::read(ValueText<orv::array<unsigned char>>::write(bytes));
  ORV_FUZZ_CHECK(again.size() == bytes.size() &&
                 (bytes.empty() || std::memcmp(again.data(), bytes.data(), static_cast<size_t>(bytes.size())) == 0));

  const Softphone::Provisioning::Code code = ValueText<Softphone::Provisioning::Code>::read(text);
  ORV_FUZZ_CHECK(code.text.ref() == text);
  ORV_FUZZ_CHECK(startsWith(code.code, code.shortCode));
  ORV_FUZZ_CHECK(code.code.size() + (code.code.size() < text.size() ? 1 + code.query.size() : 0) == text.size());
  return 0;
}
