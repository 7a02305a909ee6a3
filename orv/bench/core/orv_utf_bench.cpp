// UTF-8 <-> UTF-16 conversion of whole texts.
// peer: ICU u_strFromUTF8 / u_strToUTF8 on the same inputs.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "orv_charset.h"
#include "orv_string.h"

namespace {

// ~16 KiB of text: ASCII only, or mixed (accented Latin, Greek, CJK, emoji).
std::string sample(bool mixed) {
  const char* ascii = "INVITE sip:alice@example.com SIP/2.0 Via: SIP/2.0/UDP host;branch=z9hG4bK ";
  const char* other =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xCE\xB1\xCE\xB2\xCE\xB3 \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 caf\xC3\xA9 ";
  std::string text;
  while (text.size() < 16384) text += mixed ? other : ascii;
  return text;
}

std::u16string icu_utf16(const std::string& utf8) {
  std::u16string out(utf8.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

void BM_OrvUtf8ToUtf16(benchmark::State& state) {
  const std::string text = sample(state.range(0) != 0);
  const orv::string_const_ref view(text.data(), static_cast<orv::i32>(text.size()));
  const std::u16string expected = icu_utf16(text);
  {
    const orv::wstring once = orv::wstring::from_utf8(view);
    if (std::u16string(once.data(), static_cast<std::size_t>(once.size())) != expected) {
      state.SkipWithError("differs from ICU");
    }
  }
  for (auto _ : state) {
    orv::wstring out;
    orv::charset::append_utf8_to_wstring(out, view);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OrvUtf8ToUtf16)->Arg(0)->Arg(1);

void BM_IcuUtf8ToUtf16(benchmark::State& state) {
  const std::string text = sample(state.range(0) != 0);
  std::u16string out(text.size(), u'\0');
  for (auto _ : state) {
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IcuUtf8ToUtf16)->Arg(0)->Arg(1);

void BM_OrvUtf16ToUtf8(benchmark::State& state) {
  const std::string text = sample(state.range(0) != 0);
  const std::u16string wide = icu_utf16(text);
  const orv::wstring_const_ref view(wide.data(), static_cast<orv::i32>(wide.size()));
  {
    orv::string once;
    once.append_utf16(view);
    if (std::string(once.data(), static_cast<std::size_t>(once.size())) != text) state.SkipWithError("round trip");
  }
  for (auto _ : state) {
    orv::string out;
    out.append_utf16(view);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OrvUtf16ToUtf8)->Arg(0)->Arg(1);

void BM_IcuUtf16ToUtf8(benchmark::State& state) {
  const std::string text = sample(state.range(0) != 0);
  const std::u16string wide = icu_utf16(text);
  std::string out(text.size() + 16, '\0');
  for (auto _ : state) {
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(wide.data()),
                static_cast<int32_t>(wide.size()), &status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IcuUtf16ToUtf8)->Arg(0)->Arg(1);

}  // namespace
