#include "Rtp_SessionSdpText.h"

#include "orv_sdp_payload.h"

namespace Rtp {

using orv::i32;
using orv::u32;

namespace SessionDescription {

i32 findChar(orv::string_const_ref text, char c, i32 from) {
  for (i32 i = from; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return text.size();
}

orv::string lowerKey(orv::string_const_ref text) {
  orv::string key(text);
  for (i32 i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c >= 'A' && c <= 'Z') key.replace(i, 1, static_cast<char>(c - 'A' + 'a'), 1);
  }
  return key;
}

orv::string rtpmapForWriting(orv::string_const_ref text) {
  const i32 first = findChar(text, '/', 0);
  const i32 cut = first < text.size() ? findChar(text, '/', first + 1) : text.size();
  orv::string out(text.sub(0, cut));
  if (out.size() >= 5 && orv::string::equals_nocase(out.ref().sub(0, 5), "OPUS/")) out.append("/2");
  return out;
}

orv::string cutBeforeSecondSlash(orv::string_const_ref text) {
  const i32 first = findChar(text, '/', 0);
  if (first >= text.size()) return orv::string(text);
  return orv::string(text.sub(0, findChar(text, '/', first + 1)));
}

bool needsRtpmap(orv::string_const_ref number, bool includeWellKnown) {
  return number == "34" || includeWellKnown || !orv::sdp::is_static_payload_type(number);
}

u32 clockRateOf(orv::string_const_ref rtpmap) {
  const i32 slash = findChar(rtpmap, '/', 0);
  if (slash >= rtpmap.size()) return 0;
  u32 rate = 0;
  for (i32 i = slash + 1; i < rtpmap.size() && rtpmap[i] >= '0' && rtpmap[i] <= '9'; ++i) {
    rate = rate * 10 + static_cast<u32>(rtpmap[i] - '0');
    if (rate > 1000000) return 0;
  }
  return rate;
}

}  // namespace SessionDescription

}  // namespace Rtp
