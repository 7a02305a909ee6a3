// Rtp_ZrtpCache.h: the seam to the process-wide ZRTP cache (RFC 6189
// section 4.9): our own ZID and, later, the retained secrets shared with
// each peer. `ICache` is the interface the ZRTP endpoints read;
// `Platform::Cache::instance()` is the process's cache, built on first use.
// Until the file-backed cache lands, the process's cache is `MemoryCache`:
// a ZID drawn from the secure generator once per process, nothing retained
// across runs (every call then starts without shared secrets, which RFC 6189
// handles as a first call).
// Owns: MemoryCache owns its ZID and its entries (secrets wiped when
//   replaced or destroyed). Thread: thread-safe (the ZID is fixed at
//   construction; entries are kept under a lock; instance() is built under
//   the language's static guard).
// Errors: construction throws only what orv::random::fill throws.
#pragma once

#include <array>
#include <map>
#include <mutex>

#include "orv_string.h"
#include "orv_types.h"

namespace Rtp::Bridge::Zrtp {

using Zid = std::array<orv::u8, 12>;
using RetainedSecret = std::array<orv::u8, 32>;

// What the cache keeps per peer ZID (RFC 6189 section 4.9), under the keys
// "ExpiresUnixTimestamp", "Flags", "Rs1", "Rs2", "Aux", "Pbx",
// "CreatedUnixTimestamp" and "Name".
struct CacheEntry {
  enum Flag : orv::u32 {
    Rs1Valid = 1,
    Rs2Valid = 2,
    AuxValid = 4,
    PbxValid = 8,
    PbxTrusted = 16,
    SasVerified = 32,
    PeerSasVerified = 64,
  };
  orv::u32 expires = 0;  // Unix time in seconds
  orv::u32 flags = 0;
  RetainedSecret rs1{};
  RetainedSecret rs2{};
  RetainedSecret aux{};
  RetainedSecret pbx{};
  orv::u32 created = 0;  // Unix time in seconds
  orv::string name;

  CacheEntry() = default;
  CacheEntry(const CacheEntry&) = default;
  CacheEntry& operator=(const CacheEntry&) = default;
  // The secrets are wiped.
  ~CacheEntry();
};

class ICache {
 public:
  virtual ~ICache() = default;
  // Our 12-byte ZID; the same value for the cache's whole life.
  virtual Zid ownZid() const = 0;
  // The entry kept for `peer`; false (entry untouched) when there is none.
  virtual bool load(CacheEntry& entry, const Zid& peer) = 0;
  // Keeps `entry` for `peer`: in the main table, or, when `cacheMismatch`
  // (the peer's rs1 did not match ours), in a table of its own that never
  // replaces what the main table holds.
  virtual void store(const CacheEntry& entry, const Zid& peer, bool cacheMismatch) = 0;
};

// A cache that keeps everything in memory: a ZID given at construction or
// drawn from the secure generator.
class MemoryCache final : public ICache {
 public:
  MemoryCache();
  explicit MemoryCache(const Zid& zid) : m_zid(zid) {}
  Zid ownZid() const override { return m_zid; }
  bool load(CacheEntry& entry, const Zid& peer) override;
  void store(const CacheEntry& entry, const Zid& peer, bool cacheMismatch) override;

 private:
  Zid m_zid{};
  std::mutex m_lock;  // guards the two tables
  std::map<Zid, CacheEntry> m_entries;
  std::map<Zid, CacheEntry> m_mismatched;
};

namespace Platform {
class Cache {
 public:
  // The process-wide cache, constructed on first use.
  static ICache& instance();
};
}  // namespace Platform

}  // namespace Rtp::Bridge::Zrtp
