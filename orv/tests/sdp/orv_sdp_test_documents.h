// orv_sdp_test_documents.h: SDP texts and readable views of the model for
// the SDP tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "orv_sdp_model.h"
#include "orv_sdp_parser.h"
#include "orv_test_support.h"

namespace orv::sdp::testing {

// The lines joined by CR LF, with a CR LF after the last.
inline std::string lines(std::initializer_list<std::string_view> text_lines) {
  std::string out;
  for (const std::string_view line : text_lines) out.append(line).append("\r\n");
  return out;
}

// The header every test document starts with: version, origin, session
// name, a session connection and one timing.
inline std::string header() {
  return lines({"v=0", "o=- 1 2 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0"});
}

// A document of the header, an audio media line and the given lines.
inline std::string audio_with(std::initializer_list<std::string_view> media_lines) {
  return header() + "m=audio 49170 RTP/AVP 0\r\n" + lines(media_lines);
}

// Parses a text that must be accepted.
inline session_description parsed(const std::string& text) {
  session_description out;
  EXPECT_TRUE(parse(out, testing_support::view_of(text))) << text;
  return out;
}

inline std::string text(string_const_ref value) {
  return testing_support::std_text(value);
}

// "key=value" per entry, joined by "|".
inline std::string describe(const text_map& map) {
  std::string out;
  for (const text_map::entry& e : map) {
    if (!out.empty()) out += "|";
    out += text(e.key) + "=" + text(e.value);
  }
  return out;
}

inline std::string describe(const text_list& list) {
  std::string out;
  for (i32 i = 0; i < list.size(); ++i) {
    if (i > 0) out += "|";
    out += text(list[i]);
  }
  return out;
}

inline std::string describe(const small_string_map& map) {
  std::string out;
  for (i32 i = 0; i < map.size(); ++i) {
    if (i > 0) out += "|";
    out += text(map.pair(i).key) + "=" + text(map.pair(i).value);
  }
  return out;
}

// "semantics:id,id" per group, joined by "|".
inline std::string describe(const group_map& groups) {
  std::string out;
  for (const group& g : groups.groups) {
    if (!out.empty()) out += "|";
    out += text(g.semantics) + ":";
    for (i32 i = 0; i < g.ids.size(); ++i) out += (i > 0 ? "," : "") + text(g.ids[i]);
  }
  return out;
}

// The media attributes of the first media description.
inline const media_attributes& first_media(const session_description& d) {
  return d.media[0]->attributes;
}

}  // namespace orv::sdp::testing
