// Rtp_ZrtpCache.h: the seam to the process-wide ZRTP cache (RFC 6189
// section 4.9): our own ZID and, later, the retained secrets shared with
// each peer. `ICache` is the interface the ZRTP endpoints read;
// `Platform::Cache::instance()` is the process's cache, built on first use:
// `FileCache` in the data folder, or `MemoryCache` (a ZID drawn from the
// secure generator once per process, nothing retained across runs: every
// call then starts without shared secrets, which RFC 6189 handles as a
// first call).
// Owns: each cache owns its ZID and its entries (secrets wiped when
//   replaced or destroyed). Thread: thread-safe (the ZID is fixed at
//   construction; entries are kept under a lock; instance() is built under
//   the language's static guard).
// Errors: construction throws only what orv::random::fill throws; file
//   errors are kept (`FileCache::loadError`, `lastWriteSucceeded`) and never
//   thrown.
#pragma once

#include <array>
#include <map>
#include <mutex>

#include "orv_array.h"
#include "orv_array_ref.h"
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
  // Unix time in seconds, in 64 bits so that expiry dates after 2038 and
  // the "never" of an interval of 0xFFFFFFFF seconds stay representable.
  orv::u64 expires = 0;
  orv::u32 flags = 0;
  RetainedSecret rs1{};
  RetainedSecret rs2{};
  RetainedSecret aux{};
  RetainedSecret pbx{};
  orv::u64 created = 0;  // Unix time in seconds
  orv::string name;

  CacheEntry() = default;
  CacheEntry(const CacheEntry&) = default;
  CacheEntry& operator=(const CacheEntry&) = default;
  // The secrets are wiped.
  ~CacheEntry();
};

using CacheTable = std::map<Zid, CacheEntry>;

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

// The cache kept in the file "zrtpCache.sxml" of a folder: plain XML
//   <ZrtpCache>
//     <Zid>hex</Zid>
//     <Entries>       (the main table)
//       <Entry Peer="hex"><Name/><ExpiresUnixTimestamp/><Flags/>
//         <CreatedUnixTimestamp/><Rs1/><Rs2/><Aux/><Pbx/></Entry> ...
//     </Entries>
//     <MismatchedEntries> ... </MismatchedEntries>
//   </ZrtpCache>
// numbers in decimal, ZIDs and secrets in hexadecimal, each secret only
// when its flag says it is valid. The file is read once, at construction;
// every store into the main table writes it again whole (through a
// temporary file, synced and renamed over it, mode 0600), so after a crash
// it holds the old or the new content. Entries stored after a cache
// mismatch are kept in their own table, which never replaces what the main
// table holds (RFC 6189 section 4.6.1.1); storing one does not write the
// file, the next write of the main table takes it along.
// A file that cannot be read as such a document is not overwritten: it is
// renamed to "zrtpCache.sxml.bad" (replacing an older one), the reason
// is kept in `loadError()`, and the cache starts empty with a fresh ZID.
class FileCache final : public ICache {
 public:
  // `folder`: UTF-8 path of the folder, created when missing at the first
  // write.
  explicit FileCache(const orv::string& folder);
  ~FileCache() override;
  Zid ownZid() const override { return m_zid; }
  bool load(CacheEntry& entry, const Zid& peer) override;
  void store(const CacheEntry& entry, const Zid& peer, bool cacheMismatch) override;

  // Why the file found at construction was set aside; empty when it was
  // read or absent.
  const orv::string& loadError() const noexcept { return m_loadError; }
  // Whether the last write of the file succeeded (true before any write).
  bool lastWriteSucceeded() const;
  const orv::string& filePath() const noexcept { return m_path; }

 private:
  bool writeLocked();

  orv::string m_path;
  orv::string m_loadError;
  Zid m_zid{};
  mutable std::mutex m_lock;  // guards the tables and the write result
  CacheTable m_entries;
  CacheTable m_mismatched;
  bool m_lastWrite = true;
};

// The document of a cache (format above); pure functions, used by
// FileCache and by the fuzz target of the reader.
// False, with the reason in `error`, for anything that is not a complete
// well-formed document; the outputs are then unspecified.
[[nodiscard]] bool parseCacheDocument(orv::array_const_ref<orv::u8> text, Zid& zid, CacheTable& entries,
                                      CacheTable& mismatched, orv::string& error);
orv::string writeCacheDocument(const Zid& zid, const CacheTable& entries, const CacheTable& mismatched);

namespace Platform {
class Cache {
 public:
  // The process-wide cache, constructed on first use: the file cache of
  // the folder given to `useFolder` before that, else an in-memory cache
  // (tests, and a process without a data folder).
  static ICache& instance();
  // The data folder of the process (UTF-8); only the first call before
  // the first `instance()` counts.
  static void useFolder(const orv::string& folder);
};

// The platform's file operations of the file cache (linux/Rtp_ZrtpCacheFile.cpp).
// Whole file into `bytes`: 0, or ENOENT when it does not exist, or another
// errno value.
int readWholeFile(const orv::string& path, orv::array<orv::u8>& bytes);
// Writes `bytes` to "<path>.temp" created with mode 0600, syncs it, renames
// it over `path`, syncs the folder (creating the folder, mode 0700, when
// missing). 0 or the errno value of the step that failed (the temporary
// file is then removed).
int replaceFilePrivately(const orv::string& path, orv::array_const_ref<orv::u8> bytes);
// Renames `from` to `to`, replacing `to`: 0 or an errno value.
int renameFile(const orv::string& from, const orv::string& to);
}  // namespace Platform

}  // namespace Rtp::Bridge::Zrtp
