#include "Rtp_ZrtpCache.h"

#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace Rtp::Bridge::Zrtp {

MemoryCache::MemoryCache() {
  orv::random::fill(orv::array_ref<orv::u8>(m_zid.data(), static_cast<orv::i32>(m_zid.size())));
}

CacheEntry::~CacheEntry() {
  for (RetainedSecret* secret : {&rs1, &rs2, &aux, &pbx}) orv::hidden::wipe(secret->data(), secret->size());
}

bool MemoryCache::load(CacheEntry& entry, const Zid& peer) {
  std::lock_guard<std::mutex> hold(m_lock);
  const auto found = m_entries.find(peer);
  if (found == m_entries.end()) return false;
  entry = found->second;
  return true;
}

void MemoryCache::store(const CacheEntry& entry, const Zid& peer, bool cacheMismatch) {
  std::lock_guard<std::mutex> hold(m_lock);
  (cacheMismatch ? m_mismatched : m_entries)[peer] = entry;
}

ICache& Platform::Cache::instance() {
  static MemoryCache cache;
  return cache;
}

}  // namespace Rtp::Bridge::Zrtp
