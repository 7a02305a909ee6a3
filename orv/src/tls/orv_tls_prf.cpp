#include "orv_tls_prf.h"

#include <cstring>

#include "orv_check.h"
#include "orv_constant_time.h"
#include "orv_location.h"
#include "orv_memory.h"
#include "orv_secret_buffer.h"
#include "orv_tls_security_parameters.h"
#include "orv_tls_transcript.h"

namespace orv::protocol::tls {
namespace prf {

template <class Engine>
p_hash<Engine>::p_hash(array_const_ref<u8> secret, array_const_ref<u8> label, array_const_ref<u8> seed,
                       array_const_ref<array_const_ref<u8>> context) noexcept
    : label_(label), seed_(seed), context_(context), keyed_(secret) {
  // A(1) = HMAC(secret, S), the first block HMAC(secret, A(1) || S).
  hash::hmac<Engine> mac = keyed_;
  put_seed(mac);
  const auto a = mac.finish();
  std::memcpy(a_, a.bytes, block_bytes);
  mac.put(array_const_ref<u8>(a_, block_bytes));
  put_seed(mac);
  const auto block = mac.finish();
  std::memcpy(block_, block.bytes, block_bytes);
}

template <class Engine>
p_hash<Engine>::~p_hash() {
  orv::hidden::wipe(a_, sizeof a_);
  orv::hidden::wipe(block_, sizeof block_);
}

template <class Engine>
void p_hash<Engine>::put_seed(hash::hmac<Engine>& mac) const noexcept {
  mac.put(label_).put(seed_);
  if (context_.empty()) return;
  i32 total = 0;
  for (const array_const_ref<u8> piece : context_) total += piece.size();
  const u8 length[2] = {static_cast<u8>(total >> 8), static_cast<u8>(total)};
  mac.put(array_const_ref<u8>(length, 2));
  for (const array_const_ref<u8> piece : context_) mac.put(piece);
}

template <class Engine>
void p_hash<Engine>::advance() noexcept {
  hash::hmac<Engine> mac = keyed_;
  const auto a = mac.put(array_const_ref<u8>(a_, block_bytes)).finish();
  std::memcpy(a_, a.bytes, block_bytes);
  mac.put(array_const_ref<u8>(a_, block_bytes));
  put_seed(mac);
  const auto block = mac.finish();
  std::memcpy(block_, block.bytes, block_bytes);
  position_ = 0;
}

template class p_hash<hash::md5::computer_optimized>;
template class p_hash<hash::sha1::computer_optimized>;
template class p_hash<hash::sha256::computer_optimized>;
template class p_hash<hash::sha384::computer_optimized>;

prf_legacy::prf_legacy(array_const_ref<u8> secret, array_const_ref<u8> label, array_const_ref<u8> seed,
                       array_const_ref<array_const_ref<u8>> context) noexcept
    // RFC 2246 section 5: S1 the first ceil(L/2) bytes, S2 the last ceil(L/2).
    : md5_(secret.sub(0, (secret.size() + 1) / 2), label, seed, context),
      sha1_(secret.sub(secret.size() / 2), label, seed, context) {}

void check_prf_algorithm(prf_algorithm algorithm) {
  if (algorithm != prf_algorithm::legacy && algorithm != prf_algorithm::sha256 &&
      algorithm != prf_algorithm::sha384) {
    orv::throw_general_exception("Unsupported TLS PRF algorithm", ORV_HERE);
  }
}

prf_holder::prf_holder(prf_algorithm algorithm, array_const_ref<u8> secret, array_const_ref<u8> label,
                       array_const_ref<u8> seed, array_const_ref<array_const_ref<u8>> context)
    : algorithm_(algorithm) {
  start(secret, label, seed, context);
}

prf_holder::prf_holder(prf_algorithm algorithm, hidden::secret_buffer& buffer, array_ref<u8> bytes,
                       array_const_ref<u8> label, array_const_ref<u8> seed,
                       array_const_ref<array_const_ref<u8>> context)
    : algorithm_(algorithm) {
  const hidden::secret_buffer::unlock_scope unlocked(buffer, bytes);
  start(bytes, label, seed, context);
}

void prf_holder::start(array_const_ref<u8> secret, array_const_ref<u8> label, array_const_ref<u8> seed,
                       array_const_ref<array_const_ref<u8>> context) {
  check_prf_algorithm(algorithm_);
  switch (algorithm_) {
    case prf_algorithm::legacy:
      stream_.emplace<prf_legacy>(secret, label, seed, context);
      break;
    case prf_algorithm::sha256:
      stream_.emplace<p_hash<hash::sha256::computer_optimized>>(secret, label, seed, context);
      break;
    default:
      stream_.emplace<p_hash<hash::sha384::computer_optimized>>(secret, label, seed, context);
      break;
  }
}

u8 prf_holder::next() noexcept {
  switch (stream_.index()) {
    case 1:
      return std::get<1>(stream_).next();
    case 2:
      return std::get<2>(stream_).next();
    default:
      return std::get<3>(stream_).next();
  }
}

array_ref<u8> prf_holder::generate(array_ref<u8> out) noexcept {
  u8* bytes = out.data();
  for (i32 i = 0; i < out.size(); ++i) bytes[i] = next();
  return out;
}

bool prf_holder::verify(array_const_ref<u8> expected) noexcept {
  u32 difference = 0;
  for (i32 i = 0; i < expected.size(); ++i) difference |= static_cast<u32>(next() ^ expected[i]);
  return constant_time::declassified(constant_time::mask_if_zero(difference)) != 0;
}

}  // namespace prf

namespace finished_hash_computer {

computer_holder::computer_holder(prf_algorithm algorithm) : algorithm_(algorithm) {
  prf::check_prf_algorithm(algorithm);
}

computer_holder::~computer_holder() {
  orv::hidden::wipe(digest_, sizeof digest_);
}

void computer_holder::put(array_const_ref<u8> bytes) noexcept {
  switch (algorithm_) {
    case prf_algorithm::legacy:
      md5_.put(bytes);
      sha1_.put(bytes);
      break;
    case prf_algorithm::sha256:
      sha256_.put(bytes);
      break;
    default:
      sha384_.put(bytes);
      break;
  }
}

void computer_holder::finish() noexcept {
  switch (algorithm_) {
    case prf_algorithm::legacy: {
      const auto md5 = md5_.finish();
      const auto sha1 = sha1_.finish();
      std::memcpy(digest_, md5.bytes, 16);
      std::memcpy(digest_ + 16, sha1.bytes, 20);
      size_ = 36;
      break;
    }
    case prf_algorithm::sha256: {
      const auto digest = sha256_.finish();
      std::memcpy(digest_, digest.bytes, 32);
      size_ = 32;
      break;
    }
    default: {
      const auto digest = sha384_.finish();
      std::memcpy(digest_, digest.bytes, 48);
      size_ = 48;
      break;
    }
  }
}

}  // namespace finished_hash_computer

namespace {

constexpr char client_finished_label[] = "client finished";
constexpr char server_finished_label[] = "server finished";

array_const_ref<u8> label_bytes(const char* label) noexcept {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(label), static_cast<i32>(std::strlen(label)));
}

// RFC 5246 section 7.4.9: the Finished PRF stream over the transcript hash.
template <class Use>
auto with_finished_prf(const handshake::transcript& messages, const security_parameters& parameters,
                       const char* label, Use use) {
  finished_hash_computer::computer_holder digest(parameters.suite.prf);
  messages.feed(digest);
  digest.finish();
  prf::prf_holder stream(parameters.suite.prf, array_const_ref<u8>(parameters.master_secret, 48),
                         label_bytes(label), digest.result());
  return use(stream);
}

}  // namespace

array_ref<u8> compute_client_finished(const handshake::transcript& messages, const security_parameters& parameters,
                                      array_ref<u8> out) {
  return with_finished_prf(messages, parameters, client_finished_label,
                           [&](prf::prf_holder& stream) { return stream.generate(out); });
}

array_ref<u8> compute_server_finished(const handshake::transcript& messages, const security_parameters& parameters,
                                      array_ref<u8> out) {
  return with_finished_prf(messages, parameters, server_finished_label,
                           [&](prf::prf_holder& stream) { return stream.generate(out); });
}

bool check_client_finished(const handshake::transcript& messages, const security_parameters& parameters,
                           array_const_ref<u8> received) {
  return with_finished_prf(messages, parameters, client_finished_label,
                           [&](prf::prf_holder& stream) { return stream.verify(received); });
}

bool check_server_finished(const handshake::transcript& messages, const security_parameters& parameters,
                           array_const_ref<u8> received) {
  return with_finished_prf(messages, parameters, server_finished_label,
                           [&](prf::prf_holder& stream) { return stream.verify(received); });
}

keying_material_exporter::keying_material_exporter(array_const_ref<u8> randoms, array_const_ref<u8> master_secret,
                                                   prf_algorithm algorithm)
    : algorithm_(algorithm) {
  prf::check_prf_algorithm(algorithm);
  std::memcpy(randoms_, randoms.data(), static_cast<std::size_t>(randoms.size() < 64 ? randoms.size() : 64));
  std::memcpy(master_secret_, master_secret.data(),
              static_cast<std::size_t>(master_secret.size() < 48 ? master_secret.size() : 48));
}

keying_material_exporter::keying_material_exporter(const security_parameters& parameters)
    : keying_material_exporter(parameters.client_server_randoms().ref(),
                               array_const_ref<u8>(parameters.master_secret, 48), parameters.suite.prf) {}

keying_material_exporter::~keying_material_exporter() {
  orv::hidden::wipe(randoms_, sizeof randoms_);
  orv::hidden::wipe(master_secret_, sizeof master_secret_);
}

array_const_ref<array_ref<u8>> keying_material_exporter::export_keying_material(
    array_const_ref<array_ref<u8>> outputs, array_const_ref<u8> label) const {
  prf::prf_holder stream(algorithm_, array_const_ref<u8>(master_secret_, 48), label,
                         array_const_ref<u8>(randoms_, 64));
  for (const array_ref<u8> out : outputs) stream.generate(out);
  return outputs;
}

}  // namespace orv::protocol::tls
