// Rtp_ZrtpCache.h: the seam to the process-wide ZRTP cache (RFC 6189
// section 4.9): our own ZID and, later, the retained secrets shared with
// each peer. `ICache` is the interface the ZRTP endpoints read;
// `Platform::Cache::instance()` is the process's cache, built on first use.
// Until the file-backed cache lands, the process's cache is `MemoryCache`:
// a ZID drawn from the secure generator once per process, nothing retained
// across runs (every call then starts without shared secrets, which RFC 6189
// handles as a first call).
// Owns: MemoryCache owns its ZID. Thread: thread-safe (the ZID is fixed at
//   construction; instance() is built under the language's static guard).
// Errors: construction throws only what orv::random::fill throws.
#pragma once

#include <array>

#include "orv_types.h"

namespace Rtp::Bridge::Zrtp {

using Zid = std::array<orv::u8, 12>;

class ICache {
 public:
  virtual ~ICache() = default;
  // Our 12-byte ZID; the same value for the cache's whole life.
  virtual Zid ownZid() const = 0;
};

// A cache that keeps everything in memory: a ZID given at construction or
// drawn from the secure generator.
class MemoryCache final : public ICache {
 public:
  MemoryCache();
  explicit MemoryCache(const Zid& zid) : m_zid(zid) {}
  Zid ownZid() const override { return m_zid; }

 private:
  Zid m_zid{};
};

namespace Platform {
class Cache {
 public:
  // The process-wide cache, constructed on first use.
  static ICache& instance();
};
}  // namespace Platform

}  // namespace Rtp::Bridge::Zrtp
