// Fuzz target of the XSI event channel's body parser: the first byte picks
// where the rest is cut in two. Properties checked beside survival and the
// parser's limits:
// - feeding the stream in two pieces gives the same documents, in the same
//   order, and the same failed state as feeding it whole;
// - no more documents are queued than the limit allows.
#include <cstddef>
#include <cstdint>

#include "Broadsoft_Xsi_EventChannel.h"
#include "orv_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Parser = Broadsoft::Xsi::Hidden::EventChannel::BodyParser;
  if (size == 0) return 0;
  const orv::string_const_ref stream(reinterpret_cast<const char*>(data) + 1, static_cast<orv::i32>(size - 1));
  const orv::i32 cut = stream.size() == 0 ? 0 : data[0] % (stream.size() + 1);
  Parser whole;
  (void)whole.feed(stream);
  Parser pieces;
  if (pieces.feed(stream.sub(0, cut))) (void)pieces.feed(stream.sub(cut));
  ORV_FUZZ_CHECK(whole.failed() == pieces.failed());
  ORV_FUZZ_CHECK(whole.documents().size() == pieces.documents().size());
  ORV_FUZZ_CHECK(whole.documents().size() <= Broadsoft::Xsi::Hidden::EventChannel::kMaxQueuedDocuments);
  for (orv::i32 i = 0; i < whole.documents().size(); ++i) {
    ORV_FUZZ_CHECK(*whole.documents()[i] == *pieces.documents()[i]);
  }
  return 0;
}
