// orv_net_saslprep.cpp: SASLprep through ICU; see orv_net_saslprep.h.
#include "orv_net_saslprep.h"

#include <unicode/usprep.h>
#include <unicode/ustring.h>

namespace orv::network {
namespace {

UStringPrepProfile* profile() {
  // Opened once and kept: ICU caches the profile data per process anyway.
  static UStringPrepProfile* const opened = [] {
    UErrorCode status = U_ZERO_ERROR;
    UStringPrepProfile* p = usprep_openByType(USPREP_RFC4013_SASLPREP, &status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return opened;
}

}  // namespace

bool saslprep(string_const_ref utf8_text, string& out) {
  UStringPrepProfile* p = profile();
  if (p == nullptr) return false;
  if (utf8_text.empty()) {
    out.assign(string_const_ref());
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, utf8_text.data(), utf8_text.size(), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  wstring source;
  source.resize(length);
  status = U_ZERO_ERROR;
  u_strFromUTF8(source.data(), length, &length, utf8_text.data(), utf8_text.size(), &status);
  if (U_FAILURE(status)) return false;
  // Strings are wiped when released (orv_string.h). Passwords are compared, not stored: unassigned code points are allowed
  // (RFC 4013 section 2.5 with RFC 3454 section 7, queries).
  wstring prepared;
  prepared.resize(length * 4 + 16);
  status = U_ZERO_ERROR;
  const int32_t prepared_length = usprep_prepare(p, source.data(), length, prepared.data(),
                                                 prepared.size(), USPREP_ALLOW_UNASSIGNED, nullptr, &status);
  if (U_FAILURE(status)) return false;
  string result;
  result.append_utf16(array_const_ref<char16_t>(prepared.data(), prepared_length));
  out = std::move(result);
  return true;
}

}  // namespace orv::network
