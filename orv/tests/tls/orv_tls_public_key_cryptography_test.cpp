#include "orv_tls_public_key_cryptography.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_dh.h"
#include "orv_ecc.h"
#include "orv_hash_computer.h"
#include "orv_random_fortuna.h"
#include "orv_tls_hello.h"
#include "orv_test_files.h"
#include "orv_test_openssl_peer.h"
#include "orv_test_support.h"

namespace orv::protocol::tls {
namespace {

namespace pkc = public_key_cryptography;
using pair = signature_and_hash_algorithm;
using testing_support::to_hex;

const pkc::rsa_private_key& pkx_rsa_key(u32 bits) {
  static pkc::rsa_private_key* keys[1025] = {};
  if (keys[bits] == nullptr) {
    keys[bits] = new pkc::rsa_private_key();
    EXPECT_TRUE(pkc::rsa::generate_private_key(*keys[bits], bits, 65537, {}));
  }
  return *keys[bits];
}

pkc::ecc::private_key pkx_ec_key(pkc::ecc::curve_id id) {
  pkc::ecc::private_key key;
  key.parameters = pkc::ecc::domain_parameters(id);
  EXPECT_EQ(pkc::ecc::generate_key_pair(key.d, key.point, pkc::ecc::make_curve(key.parameters)),
            pkc::ecc::codes::done);
  return key;
}

security_parameters pkx_parameters(prf_algorithm prf) {
  security_parameters parameters;
  parameters.suite.prf = prf;
  random::fill(parameters.client_random);
  random::fill(parameters.server_random);
  return parameters;
}

std::string pkx_master(const security_parameters& parameters) {
  return to_hex(array_const_ref<u8>(parameters.master_secret, 48));
}

// The encrypted premaster for a block the test lays out itself.
array<u8> pkx_encrypt(const pkc::rsa_private_key& key, const std::vector<u8>& block) {
  buffer<u8> data(testing_support::bytes_of(block));
  pkc::rsa::public_operation(data, key.modulus, key.public_exponent);
  array<u8> out;
  out.append(data.ref());
  return out;
}

// A well-formed PKCS #1 type 2 block of k bytes whose premaster starts at
// `separator + 1` and begins with the version bytes.
std::vector<u8> pkx_block(i32 k, i32 separator, u8 major, u8 minor) {
  std::vector<u8> block(static_cast<std::size_t>(k), 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  block[static_cast<std::size_t>(separator)] = 0x00;
  block[static_cast<std::size_t>(separator) + 1] = major;
  block[static_cast<std::size_t>(separator) + 2] = minor;
  return block;
}

// The client's block decrypts on the server to the same master secret, in
// TLS and DTLS; the premaster carries the offered version in its wire form.
TEST(TlsKeyExchange, RsaRoundTripsCarryTheWireVersion) {
  struct Case {
    client::mode kind;
    protocol_version offered;
    prf_algorithm prf;
    const char* wire_version;
  };
  const Case cases[] = {{client::mode::stream, tls_1_0, prf_algorithm::legacy, "0301"},
                        {client::mode::stream, tls_1_2, prf_algorithm::sha256, "0303"},
                        {client::mode::datagram, tls_1_1, prf_algorithm::legacy, "feff"},
                        {client::mode::datagram, tls_1_2, prf_algorithm::sha384, "fefd"}};
  const pkc::rsa_private_key& key = pkx_rsa_key(1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire_version);
    security_parameters client_side = pkx_parameters(c.prf);
    security_parameters server_side = client_side;
    array<u8> encrypted;
    ASSERT_TRUE(client_rsa_key_exchange(c.kind, c.offered, client_side, encrypted, key).is_none());
    ASSERT_EQ(encrypted.size(), 128);
    buffer<u8> block(encrypted.ref());
    ASSERT_TRUE(pkc::rsa::private_operation(block, key));
    EXPECT_EQ(to_hex(block.ref().sub(128 - 48, 2)), c.wire_version);
    EXPECT_TRUE(server_rsa_key_exchange(c.kind, c.offered, server_side, encrypted.ref(), key).is_none());
    EXPECT_EQ(pkx_master(server_side), pkx_master(client_side));
  }
}

// A modulus of 58 bytes is too short for the client; 59 bytes leaves eight
// padding bytes and works.
TEST(TlsKeyExchange, ClientRsaNeedsAModulusOf59Bytes) {
  security_parameters parameters = pkx_parameters(prf_algorithm::sha256);
  array<u8> out;
  EXPECT_EQ(client_rsa_key_exchange(client::mode::stream, tls_1_2, parameters, out, pkx_rsa_key(464)),
            key_exchange_failure);
  EXPECT_TRUE(client_rsa_key_exchange(client::mode::stream, tls_1_2, parameters, out, pkx_rsa_key(472)).is_none());
  EXPECT_EQ(out.size(), 59);
}

// Every malformed block yields a random premaster (no alert, a master
// secret unlike the one the block would give), and a correct block still
// gives its own premaster.
TEST(TlsKeyExchange, ServerRsaSubstitutesARandomPremasterForEveryBadBlock) {
  const pkc::rsa_private_key& key = pkx_rsa_key(1024);
  const i32 k = 128;
  struct Case {
    const char* name;
    std::vector<u8> block;
    bool accepted;
  };
  std::vector<u8> zero_in_padding = pkx_block(k, k - 49, 3, 3);
  zero_in_padding[5] = 0;
  std::vector<u8> wrong_type = pkx_block(k, k - 49, 3, 3);
  wrong_type[1] = 0x01;
  const std::vector<Case> cases = {
      {"good", pkx_block(k, k - 49, 3, 3), true},
      {"other version", pkx_block(k, k - 49, 3, 1), false},
      {"premaster of 49 bytes", pkx_block(k, k - 50, 3, 3), false},
      {"zero in padding", zero_in_padding, false},
      {"block type 1", wrong_type, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    security_parameters expected = pkx_parameters(prf_algorithm::sha256);
    security_parameters server_side = expected;
    const std::vector<u8> premaster(c.block.end() - 48, c.block.end());
    compute_master_secret(expected, testing_support::bytes_of(premaster));
    const array<u8> encrypted = pkx_encrypt(key, c.block);
    EXPECT_TRUE(server_rsa_key_exchange(client::mode::stream, tls_1_2, server_side, encrypted.ref(), key).is_none());
    EXPECT_EQ(pkx_master(server_side) == pkx_master(expected), c.accepted);
  }
  // A ciphertext one byte short of the modulus (a leading zero dropped by a
  // sloppy client) is refused by its length alone.
  security_parameters expected = pkx_parameters(prf_algorithm::sha256);
  security_parameters server_side = expected;
  security_parameters honest = expected;
  array<u8> encrypted;
  ASSERT_TRUE(client_rsa_key_exchange(client::mode::stream, tls_1_2, honest, encrypted, key).is_none());
  array<u8> shortened;
  shortened.append(encrypted.ref().sub(1));
  EXPECT_TRUE(server_rsa_key_exchange(client::mode::stream, tls_1_2, server_side, shortened.ref(), key).is_none());
  EXPECT_NE(pkx_master(server_side), pkx_master(honest));
}

// DHE both ways in the 1536-bit group; the premaster drops the leading zero
// bytes of Z, so both sides must agree on that too across many draws.
TEST(TlsKeyExchange, DheRoundTripAndTheClientsRangeChecks) {
  pkc::dh::key_pair server_key;
  u32 status = 0;
  ASSERT_EQ(pkc::dh::generate_key_pair(status, server_key, 1024), pkc::dh::status_done);
  handshake_codec::server_dh_params params;
  params.dh_p.append(server_key.p.ref());
  params.dh_g.append(server_key.g.ref());
  params.dh_Ys.append(server_key.public_value.ref());
  for (int round = 0; round < 4; ++round) {
    security_parameters client_side = pkx_parameters(prf_algorithm::sha256);
    security_parameters server_side = client_side;
    array<u8> yc;
    ASSERT_TRUE(client_dhe_key_exchange(client_side, yc, params, 4).is_none());
    EXPECT_TRUE(server_dhe_key_exchange(server_side, yc.ref(), server_key).is_none());
    EXPECT_EQ(pkx_master(server_side), pkx_master(client_side));
  }

  // Ys = 1, p - 1, p, and the generators 1 and p - 1 (whose public values
  // never leave {1, p - 1}) fail; a composite p fails the primality test.
  std::vector<u8> p_minus_one(server_key.p.begin(), server_key.p.end());
  p_minus_one.back() = static_cast<u8>(p_minus_one.back() - 1);
  const std::vector<u8> one = {1};
  const std::vector<u8> p(server_key.p.begin(), server_key.p.end());
  struct Case {
    const char* name;
    std::vector<u8> g, ys, prime;
  };
  const std::vector<u8> composite = {221};  // 13 * 17
  const std::vector<u8> g(server_key.g.begin(), server_key.g.end());
  const std::vector<u8> ys(server_key.public_value.begin(), server_key.public_value.end());
  const std::vector<Case> cases = {{"Ys = 1", g, one, p},           {"Ys = p - 1", g, p_minus_one, p},
                                   {"Ys = p", g, p, p},             {"g = 1", one, ys, p},
                                   {"g = p - 1", p_minus_one, ys, p}, {"composite p", g, {5}, composite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handshake_codec::server_dh_params bad;
    bad.dh_p.append(testing_support::bytes_of(c.prime));
    bad.dh_g.append(testing_support::bytes_of(c.g));
    bad.dh_Ys.append(testing_support::bytes_of(c.ys));
    security_parameters parameters = pkx_parameters(prf_algorithm::sha256);
    array<u8> yc;
    EXPECT_EQ(client_dhe_key_exchange(parameters, yc, bad, 8), key_exchange_failure);
  }

  // The server replaces Yc = 0 and Yc = p without a word.
  for (const std::vector<u8>& bad : {std::vector<u8>{0}, p}) {
    security_parameters server_side = pkx_parameters(prf_algorithm::sha256);
    EXPECT_TRUE(server_dhe_key_exchange(server_side, testing_support::bytes_of(bad), server_key).is_none());
    EXPECT_NE(pkx_master(server_side), std::string(96, '0'));
  }
}

// ECDHE both ways; an off-curve point fails the client and makes the server
// use a random premaster.
TEST(TlsKeyExchange, EcdheRoundTripAndOffCurvePoints) {
  const pkc::ecc::private_key server_key = pkx_ec_key(pkc::ecc::secp256r1);
  handshake_codec::server_ecdh_params params;
  params.parameters.curve_type = handshake_codec::ec_parameters::named_curve_type;
  params.parameters.named_curve = named_curve::secp256r1;
  params.public_point.append(server_key.point.ref());
  security_parameters client_side = pkx_parameters(prf_algorithm::sha256);
  security_parameters server_side = client_side;
  array<u8> point;
  ASSERT_TRUE(client_ecdhe_key_exchange(client_side, point, params).is_none());
  EXPECT_TRUE(server_ecdhe_key_exchange(server_side, point.ref(), server_key).is_none());
  EXPECT_EQ(pkx_master(server_side), pkx_master(client_side));

  array<u8> off_curve;
  off_curve.append(point.ref());
  off_curve[off_curve.size() - 1] ^= 1;
  security_parameters repeated = client_side;
  EXPECT_TRUE(server_ecdhe_key_exchange(repeated, off_curve.ref(), server_key).is_none());
  EXPECT_NE(pkx_master(repeated), pkx_master(client_side));

  params.public_point.clear();
  params.public_point.append(off_curve.ref());
  EXPECT_EQ(client_ecdhe_key_exchange(client_side, point, params), key_exchange_failure);
  params.public_point.clear();
  params.public_point.append(server_key.point.ref());
  params.parameters.named_curve = static_cast<named_curve>(99);
  EXPECT_EQ(client_ecdhe_key_exchange(client_side, point, params), key_exchange_failure);
}

TEST(TlsHandshakeSignature, ChoosesThePairBestForBothSides) {
  const pair rsa512{pair::sha512, pair::rsa}, rsa384{pair::sha384, pair::rsa}, rsa256{pair::sha256, pair::rsa},
      rsa224{pair::sha224, pair::rsa}, rsa1{pair::sha1, pair::rsa}, ec256{pair::sha256, pair::ecdsa};
  const pair local[] = {rsa512, rsa384, rsa256, rsa224, rsa1};
  struct Case {
    std::vector<pair> peer;
    i32 expected;
  };
  const std::vector<Case> cases = {
      {{rsa1, rsa256}, 2},          // i = 2, k = 1 against j = 0, m = 4
      {{rsa1, rsa512}, 0},          // i = 0, k = 1 against j = 0, m = 4
      {{rsa1}, 4},                  // the only common pair
      {{ec256, rsa224, rsa384}, 1}, // i = 1, k = 2 (3) against j = 1, m = 3 (4)
      {{ec256}, 5},                 // nothing in common
      {{}, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_signature_and_hash(local, array_const_ref<pair>(c.peer.data(), static_cast<i32>(c.peer.size()))),
              c.expected);
  }
  EXPECT_EQ(choose_signature_and_hash({}, local), 0);
}

struct pkx_signer {
  shared_ptr<private_certificate> certificate;
  peer_public_key peer;
};

// Private certificates loaded from openssl's PEM; the peers read the key
// back from the leaf.
void pkx_make_signers(pkx_signer& rsa, pkx_signer& ec) {
  static testing_support::openssl_identity* rsa_identity = new testing_support::openssl_identity("pkx-rsa", 1024);
  static testing_support::openssl_identity* ec_identity = new testing_support::openssl_identity("pkx-ec");
  for (auto [signer, identity] : {std::pair{&rsa, rsa_identity}, std::pair{&ec, ec_identity}}) {
    signer->certificate = identity->ours;
    ASSERT_TRUE(assign_from_certificate(signer->peer, identity->ours->chain()[0].ref()));
  }
  EXPECT_EQ(rsa.peer.type, peer_public_key::kind::rsa);
  EXPECT_EQ(ec.peer.type, peer_public_key::kind::ec);
}

// Signatures made here verify here for both key types, below and from TLS
// 1.2 on, and fail on other data, the other key type or another pair.
TEST(TlsHandshakeSignature, SignAndVerifyAcrossVersionsAndKeys) {
  pkx_signer rsa;
  pkx_signer ec;
  pkx_make_signers(rsa, ec);
  const std::vector<u8> data = {'s', 'i', 'g', 'n', 'e', 'd'};
  const std::vector<u8> other = {'o', 't', 'h', 'e', 'r'};
  const pair peer_list[] = {{pair::sha384, pair::ecdsa}, {pair::sha256, pair::rsa}};
  struct Case {
    const char* name;
    pkx_signer* signer;
    protocol_version version;
    pair expected;
  };
  const Case cases[] = {{"RSA TLS 1.1", &rsa, tls_1_1, pair{}},
                        {"ECDSA TLS 1.1", &ec, tls_1_1, pair{pair::sha1, pair::ecdsa}},
                        {"RSA TLS 1.2", &rsa, tls_1_2, pair{pair::sha256, pair::rsa}},
                        {"ECDSA TLS 1.2", &ec, tls_1_2, pair{pair::sha384, pair::ecdsa}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signature made;
    sign_data(*c.signer->certificate, made, c.version, peer_list, testing_support::bytes_of(data));
    EXPECT_EQ(made.algorithm, c.expected);
    ASSERT_FALSE(made.bytes.empty());
    EXPECT_TRUE(verify_data(c.signer->peer, made, testing_support::bytes_of(data)));
    EXPECT_FALSE(verify_data(c.signer->peer, made, testing_support::bytes_of(other)));
    pkx_signer& wrong = c.signer == &rsa ? ec : rsa;
    EXPECT_FALSE(verify_data(wrong.peer, made, testing_support::bytes_of(data)));
  }

  // The transcript form signs the same way.
  handshake::transcript messages(client::mode::datagram);
  client::flight_record entry;
  entry.message_sequence = 3;
  entry.fragment.append(testing_support::bytes_of(std::vector<u8>{15, 0, 0, 2, 0xAB, 0xCD}));
  messages.add(entry);
  signature over_messages;
  sign_handshake_messages(*ec.certificate, over_messages, tls_1_2, peer_list, messages);
  EXPECT_TRUE(verify_handshake_messages(ec.peer, over_messages, messages));

  // No common pair in TLS 1.2: pair 0 and no signature.
  const pair dsa_only[] = {{pair::sha256, pair::dsa}};
  signature none;
  sign_data(*rsa.certificate, none, tls_1_2, dsa_only, testing_support::bytes_of(data));
  EXPECT_EQ(none.algorithm, pair{});
  EXPECT_TRUE(none.bytes.empty());
}

// A TLS 1.2 signature must name a pair of the table, and an ECDSA signature
// must be strict DER: trailing bytes or a non-minimal integer are refused.
TEST(TlsHandshakeSignature, RefusesUnknownPairsAndLaxEcdsaEncodings) {
  pkx_signer rsa;
  pkx_signer ec;
  pkx_make_signers(rsa, ec);
  const std::vector<u8> data = {1, 2, 3};
  const pair peer_list[] = {{pair::sha256, pair::rsa}, {pair::sha256, pair::ecdsa}};
  signature made;
  sign_data(*rsa.certificate, made, tls_1_2, peer_list, testing_support::bytes_of(data));
  for (const pair relabelled : {pair{pair::sha256, pair::dsa}, pair{pair::md5, pair::rsa}}) {
    signature changed = made;
    changed.algorithm = relabelled;
    EXPECT_FALSE(verify_data(rsa.peer, changed, testing_support::bytes_of(data)));
  }

  signature ecdsa;
  sign_data(*ec.certificate, ecdsa, tls_1_2, peer_list, testing_support::bytes_of(data));
  ASSERT_TRUE(verify_data(ec.peer, ecdsa, testing_support::bytes_of(data)));
  signature trailing = ecdsa;
  trailing.bytes.push_back(0);
  EXPECT_FALSE(verify_data(ec.peer, trailing, testing_support::bytes_of(data)));
  // 30 L 02 Lr r 02 Ls s with r given a superfluous leading 00.
  signature padded = ecdsa;
  const array_const_ref<u8> der = ecdsa.bytes.ref();
  const i32 r_length = der[3];
  padded.bytes.clear();
  padded.bytes.push_back(0x30);
  padded.bytes.push_back(static_cast<u8>(der[1] + 1));
  padded.bytes.push_back(0x02);
  padded.bytes.push_back(static_cast<u8>(r_length + 1));
  padded.bytes.push_back(0x00);
  padded.bytes.append(der.sub(4));
  EXPECT_FALSE(verify_data(ec.peer, padded, testing_support::bytes_of(data)));
}

// The TLS 1.0/1.1 RSA block: one byte other than FF in the padding, or
// fewer than eight padding bytes (a 46-byte key), is refused.
TEST(TlsHandshakeSignature, Md5Sha1BlockChecks) {
  std::vector<u8> digest(36);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<u8>(i * 7);
  // 00 01 FF.. 00 digest over the whole modulus length, signed raw.
  const auto signed_block = [&](const pkc::rsa_private_key& key, i32 dented_at) {
    const i32 k = key.modulus.size();
    std::vector<u8> block(static_cast<std::size_t>(k), 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[static_cast<std::size_t>(k - 37)] = 0x00;
    std::copy(digest.begin(), digest.end(), block.end() - 36);
    if (dented_at > 0) block[static_cast<std::size_t>(dented_at)] = 0xFE;
    buffer<u8> data(testing_support::bytes_of(block));
    EXPECT_TRUE(pkc::rsa::private_operation(data, key));
    return std::vector<u8>(data.begin(), data.end());
  };
  struct Case {
    u32 bits;
    i32 dented_at;
    bool accepted;
  };
  const Case cases[] = {{1024, 0, true}, {1024, 40, false}, {1024, 2, false}, {376, 0, true}, {368, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const pkc::rsa_private_key& key = pkx_rsa_key(c.bits);
    EXPECT_EQ(verify_rsa_md5_sha1(key, testing_support::bytes_of(signed_block(key, c.dented_at)),
                                  testing_support::bytes_of(digest)),
              c.accepted);
  }
}

// The key of a certificate made by openssl is found in both key types; a
// truncated certificate gives false and leaves the holder alone.
TEST(TlsHandshakeSignature, PeerKeyFromOpensslCertificates) {
  ORV_REQUIRE_TOOL("openssl");
  testing_support::temp_folder folder;
  const auto at = [&](const char* name) { return testing_support::shell_quote(folder.at(name)); };
  struct Case {
    const char* key_option;
    peer_public_key::kind expected;
  };
  const Case cases[] = {{"-newkey rsa:1024", peer_public_key::kind::rsa},
                        {"-newkey ec -pkeyopt ec_paramgen_curve:prime256v1", peer_public_key::kind::ec}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_option);
    ASSERT_EQ(testing_support::run_command(std::string("openssl req -x509 -nodes -subj /CN=peer -days 1 ") +
                                           c.key_option + " -keyout " + at("key.pem") + " -outform DER -out " +
                                           at("cert.der") + " 2>/dev/null")
                  .exit_code,
              0);
    const std::string der = testing_support::file_content(folder.at("cert.der"));
    const array_const_ref<u8> certificate = testing_support::bytes_of(der);
    peer_public_key key;
    ASSERT_TRUE(assign_from_certificate(key, certificate));
    EXPECT_EQ(key.type, c.expected);
    peer_public_key untouched = key;
    EXPECT_FALSE(assign_from_certificate(untouched, certificate.sub(0, certificate.size() - 300)));
    EXPECT_EQ(untouched.type, c.expected);
    // Refused by the certificate reader although the key itself reads: a
    // byte after the certificate.
    std::string trailing = der + '\0';
    EXPECT_FALSE(assign_from_certificate(untouched, testing_support::bytes_of(trailing)));
    EXPECT_EQ(untouched.type, c.expected);
  }
  // A name repeating one attribute type in an RDN (two different names
  // would compare equal) is refused too.
  ASSERT_EQ(testing_support::run_command("openssl req -x509 -nodes -subj /CN=peer+CN=twice -days 1 -newkey ec "
                                         "-pkeyopt ec_paramgen_curve:prime256v1 -keyout " + at("key.pem") +
                                         " -outform DER -out " + at("twice.der") + " 2>/dev/null")
                .exit_code,
            0);
  peer_public_key refused;
  EXPECT_FALSE(assign_from_certificate(refused, testing_support::bytes_of(testing_support::file_content(folder.at("twice.der")))));
  EXPECT_EQ(refused.type, peer_public_key::kind::none);
}

}  // namespace
}  // namespace orv::protocol::tls
