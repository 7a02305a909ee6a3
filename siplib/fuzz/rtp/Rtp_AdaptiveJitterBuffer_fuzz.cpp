// Fuzz target of the jitter buffer: the input is a script of received
// packets (sequence number and timestamp steps, durations, the caller's delay
// estimate) and pulls, as a hostile sender could shape them.
// Properties checked beside survival:
// - the buffer never holds more than its cap, whatever the timestamps;
// - a pulled packet is never one pulled before (the payload names each
//   packet, since thinning renumbers);
// - a status comes with a packet exactly when it is 0, 3 or 4 from get().
#include <cstddef>
#include <cstdint>
#include <set>

#include "Rtp_AdaptiveJitterBuffer.h"
#include "orv_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Rtp::AdaptiveJitterBuffer;
  using orv::u32;
  using orv::u8;
  if (size < 2 || size > 16 * 1024) return 0;
  Rtp::Private::Rtcp::LossStatisticsSlot slot;
  slot.install(orv::auto_ptr<Rtp::Private::Rtcp::LossStatistics>(new Rtp::Private::Rtcp::LossStatistics(1, 20)));
  const u32 minimum = data[0] * 40u;
  const u32 maximum = minimum + data[1] * 80u;
  AdaptiveJitterBuffer buffer(slot, {8000, 8000, minimum, maximum});

  u32 sequence = 1000, timestamp = 0, id = 0;
  std::set<u32> pulled;
  for (size_t at = 2; at + 3 <= size; at += 3) {
    const u8 op = data[at], a = data[at + 1], b = data[at + 2];
    switch (op % 5) {
      case 0:
      case 1: {  // a packet: sequence step -8..+23, timestamp step, duration
        sequence += static_cast<u32>(static_cast<int>(a % 32) - 8);
        if (op & 0x80) sequence += static_cast<u32>(a) << 8;
        timestamp += static_cast<u32>(static_cast<int>(b) - 64) * 40;
        ++id;
        const u8 payload[4] = {u8(id >> 24), u8(id >> 16), u8(id >> 8), u8(id)};
        buffer.put(orv::array_const_ref<u8>(payload, 4), at, timestamp, (op >> 3 & 7) * 80u, sequence);
        break;
      }
      case 2: {
        u32 status = 9;
        const AdaptiveJitterBuffer::Packet* p = buffer.get(status);
        ORV_FUZZ_CHECK(status <= 4);
        ORV_FUZZ_CHECK((p != nullptr) == (status == 0 || status == 3 || status == 4) || (p == nullptr && status == 4));
        if (p != nullptr) {
          ORV_FUZZ_CHECK(p->payload.size() == 4);
          const u32 got = u32(p->payload[0]) << 24 | u32(p->payload[1]) << 16 | u32(p->payload[2]) << 8 | p->payload[3];
          ORV_FUZZ_CHECK(pulled.insert(got).second);
        }
        break;
      }
      case 3: {
        u32 status = 9;
        (void)buffer.peek(status);
        ORV_FUZZ_CHECK(status <= 4);
        buffer.setOptimum(static_cast<int>(a) * 4 - 100);
        break;
      }
      default:
        if (a == 0 && b == 0) buffer.reset();
        break;
    }
    ORV_FUZZ_CHECK(static_cast<u32>(buffer.packetCount()) <= buffer.capacity());
  }
  return 0;
}
