// The in-memory ZRTP cache: entries per peer ZID, and the separate table of
// entries stored after a cache mismatch (RFC 6189 section 4.6.1.1), which
// must never replace the retained secret the main table holds.
#include <gtest/gtest.h>

#include "Rtp_ZrtpCache.h"

namespace {

using Rtp::Bridge::Zrtp::CacheEntry;
using Rtp::Bridge::Zrtp::MemoryCache;
using Rtp::Bridge::Zrtp::Zid;

TEST(ZrtpMemoryCache, KeepsEntriesPerPeerAndMismatchesApart) {
  MemoryCache cache(Zid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const Zid alice{0xA1};
  const Zid bob{0xB0};
  CacheEntry entry;
  EXPECT_FALSE(cache.load(entry, alice));

  CacheEntry stored;
  stored.flags = CacheEntry::Rs1Valid | CacheEntry::SasVerified;
  stored.rs1.fill(0x11);
  stored.expires = 1000;
  stored.created = 900;
  stored.name = orv::string("Alice");
  cache.store(stored, alice, false);

  CacheEntry mismatched = stored;
  mismatched.rs1.fill(0x22);
  cache.store(mismatched, alice, true);

  ASSERT_TRUE(cache.load(entry, alice));
  EXPECT_EQ(entry.rs1, stored.rs1);
  EXPECT_EQ(entry.flags, stored.flags);
  EXPECT_EQ(entry.name, orv::string("Alice"));
  EXPECT_FALSE(cache.load(entry, bob));
  EXPECT_EQ(cache.ownZid()[11], 12);
}

}  // namespace
