#include "Rtp_ZrtpCache.h"

#include "orv_random_fortuna.h"

namespace Rtp::Bridge::Zrtp {

MemoryCache::MemoryCache() {
  orv::random::fill(orv::array_ref<orv::u8>(m_zid.data(), static_cast<orv::i32>(m_zid.size())));
}

ICache& Platform::Cache::instance() {
  static MemoryCache cache;
  return cache;
}

}  // namespace Rtp::Bridge::Zrtp
