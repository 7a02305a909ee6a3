// The ZRTP caches: entries per peer ZID, and the separate table of entries
// stored after a cache mismatch (RFC 6189 section 4.6.1.1), which must
// never replace the retained secret the main table holds; the file cache's
// private, atomically replaced file, and a damaged file kept aside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Rtp_ZrtpCache.h"
#include "orv_test_files.h"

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

// ---- the file cache ----

namespace {

using Rtp::Bridge::Zrtp::CacheTable;
using Rtp::Bridge::Zrtp::FileCache;
using orv::testing_support::exists;
using orv::testing_support::file_content;
using orv::testing_support::put_file;
using orv::testing_support::temp_folder;

std::string zrtpCacheText(const orv::string& text) {
  return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

CacheEntry zrtpCacheEntry(orv::u8 fill, orv::u32 flags) {
  CacheEntry entry;
  entry.flags = flags;
  entry.rs1.fill(fill);
  entry.rs2.fill(static_cast<orv::u8>(fill + 1));
  entry.aux.fill(static_cast<orv::u8>(fill + 2));
  entry.pbx.fill(static_cast<orv::u8>(fill + 3));
  entry.expires = 4'102'444'800ull + 0xFFFFFFFFull;  // beyond 32 bits
  entry.created = 1'700'000'000;
  entry.name = orv::string("Bob <&\"'>");
  return entry;
}

TEST(ZrtpFileCache, KeepsEntriesInAPrivateFileReplacedWhole) {
  temp_folder folder;
  const std::string data = folder.at("data");  // made by the first write
  const Zid alice{0xA1};
  const Zid bob{0xB0};
  Zid own;
  {
    FileCache cache{orv::string(data.c_str())};
    EXPECT_TRUE(cache.loadError().empty());
    own = cache.ownZid();
    EXPECT_FALSE(exists(data + "/zrtpCache.sxml"));  // nothing written before a store
    cache.store(zrtpCacheEntry(0x10, CacheEntry::Rs1Valid | CacheEntry::Rs2Valid | CacheEntry::SasVerified), alice,
                false);
    cache.store(zrtpCacheEntry(0x40, CacheEntry::Rs1Valid), bob, true);  // mismatch: not written by itself
    cache.store(zrtpCacheEntry(0x20, CacheEntry::Rs1Valid | CacheEntry::PbxValid), bob, false);
    EXPECT_TRUE(cache.lastWriteSucceeded());
  }
  const std::string path = data + "/zrtpCache.sxml";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(path + ".temp"));
  const std::string text = file_content(path);
  EXPECT_NE(text.find("<ZrtpCache>"), std::string::npos);
  // Only valid secrets are written: alice's Aux (flag 4 not set) is not.
  EXPECT_EQ(text.find(std::string(64, '2') + "</Aux>"), std::string::npos);

  FileCache again{orv::string(data.c_str())};
  EXPECT_TRUE(again.loadError().empty());
  EXPECT_EQ(again.ownZid(), own);
  CacheEntry loaded;
  ASSERT_TRUE(again.load(loaded, alice));
  const CacheEntry expected = zrtpCacheEntry(0x10, 0);
  EXPECT_EQ(loaded.rs1, expected.rs1);
  EXPECT_EQ(loaded.rs2, expected.rs2);
  EXPECT_EQ(loaded.expires, expected.expires);
  EXPECT_EQ(loaded.created, expected.created);
  EXPECT_EQ(loaded.name, expected.name);
  ASSERT_TRUE(again.load(loaded, bob));
  EXPECT_EQ(loaded.rs1[0], 0x20);  // the main table's, not the mismatched one
  EXPECT_EQ(loaded.pbx[0], 0x23);

  // The mismatched table came back too and goes out again with the next write.
  CacheTable entries, mismatched;
  Zid zid;
  orv::string error;
  ASSERT_TRUE(Rtp::Bridge::Zrtp::parseCacheDocument(
      orv::array_const_ref<orv::u8>(reinterpret_cast<const orv::u8*>(text.data()), static_cast<orv::i32>(text.size())),
      zid, entries, mismatched, error));
  ASSERT_EQ(mismatched.count(bob), 1u);
  EXPECT_EQ(mismatched.at(bob).rs1[0], 0x40);
}

TEST(ZrtpFileCache, DamagedFileIsSetAsideNotOverwritten) {
  temp_folder folder;
  const std::string path = folder.at("zrtpCache.sxml");
  const std::string damaged = "<ZrtpCache><Zid>0102</Zid>";
  put_file(path, damaged);
  FileCache cache{orv::string(folder.path().c_str())};
  EXPECT_NE(zrtpCacheText(cache.loadError()).find("could not be read"), std::string::npos);
  EXPECT_NE(zrtpCacheText(cache.loadError()).find("zrtpCache.sxml.bad"), std::string::npos);
  EXPECT_EQ(file_content(path + ".bad"), damaged);
  cache.store(zrtpCacheEntry(0x10, CacheEntry::Rs1Valid), Zid{0xA1}, false);
  EXPECT_TRUE(cache.lastWriteSucceeded());
  EXPECT_EQ(file_content(path + ".bad"), damaged);  // still there for the user
  EXPECT_TRUE(FileCache(orv::string(folder.path().c_str())).loadError().empty());
}

TEST(ZrtpFileCache, ReaderRefusesIncompleteDocuments) {
  const std::string zid = "<Zid>0102030405060708090A0B0C</Zid>";
  const std::string entryStart = "<Entries><Entry Peer=\"A1A1A1A1A1A1A1A1A1A1A1A1\"><Name/>"
                                 "<ExpiresUnixTimestamp>5</ExpiresUnixTimestamp>"
                                 "<CreatedUnixTimestamp>4</CreatedUnixTimestamp>";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"empty cache", "<ZrtpCache>" + zid + "</ZrtpCache>", true},
      {"an entry", "<ZrtpCache>" + zid + entryStart + "<Flags>0</Flags></Entry></Entries></ZrtpCache>", true},
      {"no Zid", "<ZrtpCache></ZrtpCache>", false},
      {"a short Zid", "<ZrtpCache><Zid>0102</Zid></ZrtpCache>", false},
      {"another root", "<Cache>" + zid + "</Cache>", false},
      {"cut short", "<ZrtpCache>" + zid, false},
      {"Rs1 flagged but missing",
       "<ZrtpCache>" + zid + entryStart + "<Flags>1</Flags></Entry></Entries></ZrtpCache>", false},
      {"a bad number", "<ZrtpCache>" + zid + entryStart + "<Flags>x1</Flags></Entry></Entries></ZrtpCache>", false},
      {"an entry without its peer",
       "<ZrtpCache>" + zid + "<Entries><Entry><Name/></Entry></Entries></ZrtpCache>", false},
      {"an over-long text", "<ZrtpCache><Zid>" + std::string(300, '0') + "</Zid></ZrtpCache>", false},
      {"nested too deeply",
       "<ZrtpCache>" + zid + entryStart + "<Flags><a><b/></a></Flags></Entry></Entries></ZrtpCache>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Zid parsed;
    CacheTable entries, mismatched;
    orv::string error;
    const bool ok = Rtp::Bridge::Zrtp::parseCacheDocument(
        orv::array_const_ref<orv::u8>(reinterpret_cast<const orv::u8*>(c.text.data()),
                                      static_cast<orv::i32>(c.text.size())),
        parsed, entries, mismatched, error);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(error.empty(), c.accepted);
  }
}

TEST(ZrtpFileCache, ReportsAFailedWrite) {
  temp_folder folder;
  put_file(folder.at("file"), "x");
  FileCache cache{orv::string((folder.at("file") + "/sub").c_str())};  // a folder below a file
  cache.store(zrtpCacheEntry(0x10, CacheEntry::Rs1Valid), Zid{0xA1}, false);
  EXPECT_FALSE(cache.lastWriteSucceeded());
  CacheEntry loaded;
  EXPECT_TRUE(cache.load(loaded, Zid{0xA1}));  // kept in memory all the same
}

}  // namespace
