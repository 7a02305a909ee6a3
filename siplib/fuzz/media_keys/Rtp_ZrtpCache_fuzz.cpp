// Fuzz target of the ZRTP cache file reader: any bytes as the file.
// Properties checked beside survival:
// - a refused document always says why;
// - an accepted document written again reads back to the same tables.
#include <cstddef>
#include <cstdint>

#include "Rtp_ZrtpCache.h"
#include "orv_fuzz_check.h"

namespace {

using Rtp::Bridge::Zrtp::CacheTable;
using Rtp::Bridge::Zrtp::Zid;

bool sameTables(const CacheTable& a, const CacheTable& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.flags != j->second.flags || i->second.expires != j->second.expires ||
        i->second.created != j->second.created || !(i->second.name == j->second.name)) {
      return false;
    }
    const auto flags = i->second.flags;
    if ((flags & 1) != 0 && i->second.rs1 != j->second.rs1) return false;
    if ((flags & 2) != 0 && i->second.rs2 != j->second.rs2) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  Zid zid;
  CacheTable entries, mismatched;
  orv::string error;
  const orv::array_const_ref<orv::u8> text(data, static_cast<orv::i32>(size));
  if (!Rtp::Bridge::Zrtp::parseCacheDocument(text, zid, entries, mismatched, error)) {
    ORV_FUZZ_CHECK(!error.empty());
    return 0;
  }
  const orv::string written = Rtp::Bridge::Zrtp::writeCacheDocument(zid, entries, mismatched);
  Zid zidAgain;
  CacheTable entriesAgain, mismatchedAgain;
  orv::string errorAgain;
  ORV_FUZZ_CHECK(Rtp::Bridge::Zrtp::parseCacheDocument(
      orv::array_const_ref<orv::u8>(reinterpret_cast<const orv::u8*>(written.data()), written.size()), zidAgain,
      entriesAgain, mismatchedAgain, errorAgain));
  ORV_FUZZ_CHECK(zidAgain == zid);
  ORV_FUZZ_CHECK(sameTables(entries, entriesAgain));
  ORV_FUZZ_CHECK(sameTables(mismatched, mismatchedAgain));
  return 0;
}
