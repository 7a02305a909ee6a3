// Fuzz target of the MP3 frame reader: walks the input frame by frame as a
// player does (advance by the bytes skipped plus the frame, or by 4 bytes
// when no whole frame is found) and reads each frame's side information.
// Properties: a found frame lies wholly inside the input and the offset only
// moves forward; header values stay within their ranges; accepted side
// information keeps big_values within 288 and every region inside 576 lines.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_mp3_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  using namespace orv::mp3;
  if (size > (1u << 20)) return 0;
  const i32 total = static_cast<i32>(size);
  i32 offset = 0;
  while (offset < total) {
    frame_header header;
    i32 skipped = -1;
    const find_result result = find_frame(data + offset, total - offset, header, skipped);
    if (result == find_result::not_found) break;
    ORV_FUZZ_CHECK(skipped >= 0 && skipped <= total - offset - kHeaderBytes);
    ORV_FUZZ_CHECK(header.channels == 1 || header.channels == 2);
    ORV_FUZZ_CHECK(header.sample_rate_index >= 0 && header.sample_rate_index < 9);
    if (result != find_result::found) {
      offset += skipped + kHeaderBytes;
      continue;
    }
    ORV_FUZZ_CHECK(header.frame_length >= 1 && header.frame_length <= total - offset - skipped);
    side_info info;
    if (header.frame_length >= kHeaderBytes && read_side_info(data + offset + skipped, header, info)) {
      for (i32 gr = 0; gr < header.granules(); ++gr) {
        for (i32 ch = 0; ch < header.channels; ++ch) {
          const granule_info& g = info.granule[gr][ch];
          ORV_FUZZ_CHECK(g.big_values <= 288);
          ORV_FUZZ_CHECK(g.region1_start >= 0 && g.region1_start <= g.region2_start && g.region2_start <= 576);
          ORV_FUZZ_CHECK(!g.window_switching || g.block_type != 0);
        }
      }
    }
    offset += skipped + header.frame_length;
  }
  return 0;
}
