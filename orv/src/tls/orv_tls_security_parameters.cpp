#include "orv_tls_security_parameters.h"

#include <cstring>

#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_time.h"
#include "orv_word_access.h"

namespace orv::protocol::tls {

namespace {

random_seed concatenate(const u8 (&first)[32], const u8 (&second)[32]) noexcept {
  random_seed seed;
  std::memcpy(seed.bytes, first, 32);
  std::memcpy(seed.bytes + 32, second, 32);
  return seed;
}

}  // namespace

void make_random(hello_random& out) {
  const u32 now = static_cast<u32>(time::unix_timestamp::now().value);
  hidden::store_be32(out.bytes, now);
  random::fill(array_ref<u8>(out.bytes + 4, 28));
}

void security_parameters::reset() noexcept {
  suite = {key_exchange_algorithm::null, cipher_algorithm::null, mac_algorithm::null, prf_algorithm::legacy};
  compression_method = 0;
}

void security_parameters::wipe_randoms_and_master_secret() noexcept {
  hidden::wipe(client_random, sizeof client_random);
  hidden::wipe(server_random, sizeof server_random);
  hidden::wipe(master_secret, sizeof master_secret);
}

random_seed security_parameters::client_server_randoms() const noexcept {
  return concatenate(client_random, server_random);
}

random_seed security_parameters::server_client_randoms() const noexcept {
  return concatenate(server_random, client_random);
}

}  // namespace orv::protocol::tls
