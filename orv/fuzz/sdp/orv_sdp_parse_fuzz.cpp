// Fuzz target of the SDP parser: any bytes as a received body.
// Properties checked beside survival:
// - a copy of a parsed document compares equal to it;
// - the written form of a parsed document parses again;
// - from there the text is a fixed point: writing, parsing and writing
//   again gives the same text and an equal document (the first pass may
//   normalise: upper-case digits, dropped malformed lines, cut NUL bytes);
// - payload type descriptions end, whatever red payloads name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "orv_sdp_connections.h"
#include "orv_sdp_parser.h"
#include "orv_sdp_payload.h"
#include "orv_sdp_writer.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  if (size > 64 * 1024) return 0;
  sdp::session_description first;
  if (!sdp::parse(first, string_const_ref(reinterpret_cast<const char*>(data), static_cast<i32>(size)))) return 0;
  require(sdp::session_description(first) == first);
  for (const sdp::media_description* media : first.media) {
    for (const string& format : media->formats) (void)sdp::content_type_of(format, *media);
  }

  const string written = sdp::write(first);
  sdp::session_description second;
  require(sdp::parse(second, written));
  const string rewritten = sdp::write(second);
  sdp::session_description third;
  require(sdp::parse(third, rewritten));
  require(third == second);
  require(sdp::write(third).ref() == rewritten.ref());

  sdp::consolidate_connections(third);
  (void)sdp::write(third);
  return 0;
}
