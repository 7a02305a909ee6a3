// ZRTP key derivation (RFC 6189 sections 4.3 to 4.5): total hash, s0, the
// KDF and everything derived from it, the retained secrets and their IDs,
// the preshared key, the SAS, and handing the keys to the stream.
#include "Rtp_NetworkZrtp.h"

#include "orv_memory.h"

namespace Rtp::Private {

namespace {
void wipeArray(orv::array<u8>& bytes) noexcept {
  orv::hidden::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
  bytes.clear();
}
}  // namespace

void NetworkZrtp::DerivedKeys::wipe() noexcept {
  for (orv::array<u8>* bytes : {&totalHash, &kdfContext, &s0, &sessionKey, &sasHash, &ourMacKey, &peerMacKey,
                                &ourZrtpKey, &peerZrtpKey, &newRs1, &ourSrtpKey, &ourSrtpSalt, &peerSrtpKey,
                                &peerSrtpSalt}) {
    wipeArray(*bytes);
  }
  sasValue = 0;
  srtpSuite = 0;
}

NetworkZrtp::ConfirmRecord::~ConfirmRecord() {
  orv::hidden::wipe(hashImage, sizeof hashImage);
}

bool ZrtpSessionRecord::addTotalHash(orv::array_const_ref<u8> totalHash) {
  std::lock_guard<std::mutex> hold(totalHashLock);
  for (i32 at = 0; at < totalHashes.size();) {
    const i32 length = totalHashes[at];
    if (length == totalHash.size() &&
        __builtin_memcmp(totalHashes.data() + at + 1, totalHash.data(), static_cast<std::size_t>(length)) == 0) {
      return false;
    }
    at += 1 + length;
  }
  totalHashes.push_back(static_cast<u8>(totalHash.size()));
  totalHashes.append(totalHash);
  return true;
}

}  // namespace Rtp::Private
