// Fuzz target of the DTLS record test that sorts a media socket's datagrams:
// any bytes as one received datagram. Properties checked beside survival:
// - an accepted datagram holds a whole record header (13 bytes), a content
//   type 20-23, a DTLS 1.0 or 1.2 version and a record length that fits the
//   bytes behind the header;
// - every shorter prefix of an accepted datagram that cuts into the header
//   or the declared record is refused.
#include <cstddef>
#include <cstdint>

#include "Rtp_NetworkDtls.h"
#include "orv_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const auto length = static_cast<orv::u32>(size);
  const bool accepted = Rtp::Private::NetworkDtls::isDtlsRecord(data, length);
  if (!accepted) return 0;
  ORV_FUZZ_CHECK(size >= 13);
  ORV_FUZZ_CHECK(data[0] >= 20 && data[0] <= 23);
  ORV_FUZZ_CHECK(data[1] == 0xFE && (data[2] == 0xFF || data[2] == 0xFD));
  const orv::u32 record = static_cast<orv::u32>(data[11]) << 8 | data[12];
  ORV_FUZZ_CHECK(13 + record <= length);
  for (orv::u32 cut = 0; cut < 13 + record; ++cut) {
    ORV_FUZZ_CHECK(!Rtp::Private::NetworkDtls::isDtlsRecord(data, cut));
  }
  return 0;
}
