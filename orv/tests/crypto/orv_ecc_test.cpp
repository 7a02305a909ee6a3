#include "orv_ecc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_ecc_curves.h"
#include "orv_ecc_engine.h"
#include "orv_ecc_field.h"
#include "orv_ecc_key.h"
#include "orv_hash_computer.h"
#include "orv_test_files.h"
#include "orv_test_json.h"
#include "orv_test_support.h"

namespace orv {
namespace {

namespace pkc = public_key_cryptography;
namespace ecc = pkc::ecc;
using testing_support::bytes_of;
using testing_support::from_hex;
using testing_support::to_hex;

using testing_support::vector_of;

using testing_support::plain_bytes;

hidden::secret_bytes secret_of(const std::vector<u8>& bytes) {
  hidden::secret_bytes secret;
  secret.assign(bytes_of(bytes));
  return secret;
}

constexpr u32 kRsaEncryption[] = {1, 2, 840, 113549, 1, 1, 1};

// P-256 as explicit parameters (its SEC 2 values).
ecc::domain_parameters explicit_p256() {
  ecc::domain_parameters d;
  d.p.assign(bytes_of(from_hex("00ffffffff00000001000000000000000000000000ffffffffffffffffffffffff")));
  d.a.assign(bytes_of(from_hex("ffffffff00000001000000000000000000000000fffffffffffffffffffffffc")));
  d.b.assign(bytes_of(from_hex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b")));
  d.g.assign(bytes_of(from_hex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                               "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")));
  d.n.assign(bytes_of(from_hex("00ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551")));
  d.cofactor = 1;
  return d;
}

ecc::curve_pointer named(ecc::curve_id id) {
  return ecc::make_curve(ecc::domain_parameters(id));
}

std::vector<u8> digest_of(hash::algorithm algorithm, const std::vector<u8>& message) {
  hash::computer computer(algorithm);
  computer.put(bytes_of(message));
  return vector_of(computer.finish());
}

// The curve constants: G on the curve, n G at infinity, (n - 1) G = -G.
TEST(EccCurves, BaseOfEveryCurveHasTheOrderOfItsTable) {
  for (ecc::curve_id id = 1; id <= ecc::last_curve; ++id) {
    SCOPED_TRACE(ecc::describe(id)->name);
    const ecc::curve_pointer curve = named(id);
    ASSERT_NE(curve, nullptr);
    const ecc::affine_point g = curve->base_point();
    EXPECT_TRUE(ecc::is_on_curve(*curve, g));
    std::vector<u8> n(curve->scalar_bytes());
    std::vector<u8> p(curve->field_bytes());
    std::vector<u8> a(curve->field_bytes());
    std::vector<u8> b(curve->field_bytes());
    curve->engine().constants(array_ref<u8>(p.data(), p.size()), array_ref<u8>(a.data(), a.size()),
                              array_ref<u8>(b.data(), b.size()), array_ref<u8>(n.data(), n.size()));
    EXPECT_TRUE(ecc::multiply(*curve, g, bytes_of(n)).at_infinity);
    std::vector<u8> n_minus_one = n;
    n_minus_one.back() -= 1;  // n is odd
    const ecc::affine_point minus_g = ecc::multiply(*curve, g, bytes_of(n_minus_one));
    ASSERT_FALSE(minus_g.at_infinity);
    EXPECT_EQ(to_hex(minus_g.x.ref()), to_hex(g.x.ref()));
    EXPECT_NE(to_hex(minus_g.y.ref()), to_hex(g.y.ref()));
    const std::vector<u8> two = {2};
    const ecc::affine_point doubled = ecc::multiply(*curve, g, bytes_of(two));
    EXPECT_TRUE(ecc::is_on_curve(*curve, doubled));
    EXPECT_EQ(curve->cofactor(), id == ecc::secp112r2 || id == ecc::secp128r2 ? 4u : 1u);
    EXPECT_EQ(8 * curve->field_bytes() - curve->engine().field_bits() < 8, true);
    EXPECT_EQ(curve->engine().field_bits(), ecc::describe(id)->field_bits);
  }
}

TEST(EccCurves, IdentifiersAndParameterEncoding) {
  struct oid_case {
    std::vector<u32> arcs;
    ecc::curve_id id;  // 0: unknown
  };
  const oid_case cases[] = {{{1, 3, 132, 0, 34}, ecc::secp384r1},
                            {{1, 3, 132, 0, 34, 0}, 0},
                            {{1, 3, 132, 0}, 0},
                            {{1, 2, 840, 10045, 3, 1, 7}, ecc::secp256r1},
                            {{1, 3, 36, 3, 3, 2, 8, 1, 1, 13}, ecc::brainpool_p512r1}};
  for (const oid_case& c : cases) {
    ecc::curve_id id = 99;
    const bool found = ecc::curve_from_oid(id, array_const_ref<u32>(c.arcs.data(), c.arcs.size()));
    EXPECT_EQ(found, c.id != 0);
    EXPECT_EQ(id, c.id != 0 ? c.id : 99u);
  }
  struct encoding_case {
    ecc::curve_id id;
    const char* der;
  };
  const encoding_case encodings[] = {{ecc::secp256r1, "06082a8648ce3d030107"},
                                     {ecc::secp160k1, "06052b81040009"},
                                     {ecc::brainpool_p256r1, "06092b2403030208010107"}};
  for (const encoding_case& c : encodings) {
    array<u8> out;
    ecc::encode_parameters(out, ecc::domain_parameters(c.id));
    EXPECT_EQ(to_hex(out.ref()), c.der);
    // ... and back.
    ecc::domain_parameters decoded;
    asn1::tag tag = 0;
    asn1::input contents;
    ASSERT_TRUE(asn1::read_element(tag, out.ref(), contents, nullptr));
    ASSERT_TRUE(ecc::decode_parameters(decoded, tag, contents));
    EXPECT_EQ(decoded.id, c.id);
    EXPECT_TRUE(decoded.is_named());
  }
  // Not valid records write NULL.
  ecc::domain_parameters odd(ecc::secp256r1);
  odd.cofactor = 1;
  array<u8> out;
  ecc::encode_parameters(out, odd);
  ecc::encode_parameters(out, ecc::domain_parameters());
  EXPECT_EQ(to_hex(out.ref()), "05000500");
  array<u32> arcs;
  EXPECT_FALSE(ecc::curve_oid(ecc::domain_parameters(23), arcs));
  EXPECT_FALSE(ecc::make_curve(ecc::domain_parameters(23)));
}

// Key pairs, signatures and shared secrets on every named curve.
TEST(Ecc, KeyPairsSignAndAgreeOnEveryCurve) {
  const std::vector<u8> message = {'a', 'b', 'c'};
  const std::vector<u8> digest = digest_of(hash::algorithm::sha512, message);
  for (ecc::curve_id id = 1; id <= ecc::last_curve; ++id) {
    SCOPED_TRACE(ecc::describe(id)->name);
    const ecc::curve_pointer curve = named(id);
    hidden::secret_bytes alice;
    hidden::secret_bytes bob;
    buffer<u8> alice_public;
    buffer<u8> bob_public;
    ASSERT_EQ(ecc::generate_key_pair(alice, alice_public, curve), ecc::codes::done);
    ASSERT_EQ(ecc::generate_key_pair(bob, bob_public, curve), ecc::codes::done);
    EXPECT_EQ(alice_public.size(), 1 + 2 * curve->field_bytes());
    buffer<u8> derived;
    ASSERT_TRUE(ecc::derive_public_key(derived, alice, *curve));
    EXPECT_EQ(to_hex(derived.ref()), to_hex(alice_public.ref()));

    ecc::signature sig;
    ASSERT_EQ(ecc::sign(sig, bytes_of(digest), alice, curve), ecc::codes::done);
    EXPECT_EQ(sig.r.size(), curve->scalar_bytes());
    EXPECT_EQ(sig.s.size(), curve->scalar_bytes());
    EXPECT_EQ(ecc::verify(sig, bytes_of(digest), alice_public.ref(), curve), ecc::codes::valid);
    EXPECT_EQ(ecc::verify(sig, bytes_of(digest), bob_public.ref(), curve), ecc::codes::invalid);
    std::vector<u8> other = digest;
    other[0] ^= 0x80;  // inside the leftmost bits(n) bits on every curve
    EXPECT_EQ(ecc::verify(sig, bytes_of(other), alice_public.ref(), curve), ecc::codes::invalid);

    hidden::secret_bytes one;
    hidden::secret_bytes two;
    ASSERT_EQ(ecc::compute_shared_secret(one, alice, bob_public.ref(), curve), ecc::codes::done);
    ASSERT_EQ(ecc::compute_shared_secret(two, bob, alice_public.ref(), curve), ecc::codes::done);
    EXPECT_EQ(plain_bytes(one), plain_bytes(two));
    EXPECT_EQ(one.size(), curve->field_bytes());

    // A compressed public key verifies as well.
    std::vector<u8> compressed(alice_public.data(), alice_public.data() + 1 + curve->field_bytes());
    compressed[0] = static_cast<u8>(2 + (alice_public[alice_public.size() - 1] & 1));
    EXPECT_EQ(ecc::verify(sig, bytes_of(digest), bytes_of(compressed), curve), ecc::codes::valid);
  }
}

// Published ECDH vectors: RFC 5903 section 8.1 (P-256) and RFC 7027
// appendix A.1 (brainpoolP256r1): the first private key, its public key,
// the second public key and the shared x.
TEST(Ecc, PublishedSharedSecrets) {
  struct vector_case {
    const char* source;
    ecc::curve_id id;
    const char* d;
    const char* q;
    const char* peer;
    const char* shared;
  };
  const vector_case cases[] = {
      {"RFC 5903 8.1", ecc::secp256r1, "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
       "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab1f45b33"
       "accf5f58389e0577b8990bb3",
       "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aac23f046ad"
       "a30f8353e74f33039872ab",
       "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
      {"RFC 7027 A.1", ecc::brainpool_p256r1, "81db1ee100150ff2ea338d708271be38300cb54241d79950f77b063039804f1d",
       "0444106e913f92bc02a1705d9953a8414db95e1aaa49e81d9e85f929a8e3100be58ab4846f11caccb73ce49cbdd120f5a900a69fd3"
       "2c272223f789ef10eb089bdc",
       "048d2d688c6cf93e1160ad04cc4429117dc2c41825e1e9fca0addd34e6f1b39f7b990c57520812be512641e47034832106bc7d3e8d"
       "d0e4c7f1136d7006547cec6a",
       "89afc39d41d3b327814b80940b042590f96556ec91e6ae7939bce31f3a18bf2b"},
  };
  for (const vector_case& c : cases) {
    SCOPED_TRACE(c.source);
    const ecc::curve_pointer curve = named(c.id);
    const hidden::secret_bytes d = secret_of(from_hex(c.d));
    buffer<u8> q;
    ASSERT_TRUE(ecc::derive_public_key(q, d, *curve));
    EXPECT_EQ(to_hex(q.ref()), c.q);
    hidden::secret_bytes shared;
    ASSERT_EQ(ecc::compute_shared_secret(shared, d, bytes_of(from_hex(c.peer)), curve), ecc::codes::done);
    EXPECT_EQ(to_hex(bytes_of(plain_bytes(shared))), c.shared);
  }
}

// RFC 6979 A.2.5: the deterministic P-256 signatures with SHA-256 verify
// here (our own nonces are random), and the key's public point matches.
TEST(Ecc, Rfc6979SignaturesVerify) {
  const ecc::curve_pointer curve = named(ecc::secp256r1);
  const hidden::secret_bytes x = secret_of(from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  buffer<u8> u;
  ASSERT_TRUE(ecc::derive_public_key(u, x, *curve));
  EXPECT_EQ(to_hex(u.ref()),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b2"
            "0c2d7e9f5177a3c294d4462299");
  struct signature_case {
    const char* message;
    const char* r;
    const char* s;
  };
  const signature_case cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const signature_case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string text = c.message;
    const std::vector<u8> digest = digest_of(hash::algorithm::sha256, std::vector<u8>(text.begin(), text.end()));
    ecc::signature sig;
    sig.r.assign(bytes_of(from_hex(c.r)));
    sig.s.assign(bytes_of(from_hex(c.s)));
    EXPECT_EQ(ecc::verify(sig, bytes_of(digest), u.ref(), curve), ecc::codes::valid);
    // Signing the same digest gives another, equally valid signature.
    ecc::signature ours;
    ASSERT_EQ(ecc::sign(ours, bytes_of(digest), x, curve), ecc::codes::done);
    EXPECT_EQ(ecc::verify(ours, bytes_of(digest), u.ref(), curve), ecc::codes::valid);
  }
}

TEST(Ecc, RefusesBadKeysSignaturesAndPeers) {
  const ecc::curve_pointer curve = named(ecc::secp256r1);
  const ecc::curve_pointer none;
  hidden::secret_bytes key;
  buffer<u8> public_key;
  ASSERT_EQ(ecc::generate_key_pair(key, public_key, curve), ecc::codes::done);
  const std::vector<u8> digest(32, 7);
  ecc::signature sig;
  const hidden::secret_bytes empty;
  EXPECT_EQ(ecc::sign(sig, array_const_ref<u8>(), empty, none), ecc::codes::empty_digest);
  EXPECT_EQ(ecc::sign(sig, bytes_of(digest), empty, none), ecc::codes::bad_private_key);
  EXPECT_EQ(ecc::sign(sig, bytes_of(digest), key, none), ecc::codes::no_curve);
  std::vector<u8> n(32);
  curve->engine().constants(array_ref<u8>(), array_ref<u8>(), array_ref<u8>(), array_ref<u8>(n.data(), 32));
  EXPECT_EQ(ecc::sign(sig, bytes_of(digest), secret_of({0}), curve), ecc::codes::bad_private_key);
  EXPECT_EQ(ecc::sign(sig, bytes_of(digest), secret_of(n), curve), ecc::codes::bad_private_key);
  EXPECT_EQ(ecc::generate_key_pair(key, public_key, none), ecc::codes::no_curve);

  ASSERT_EQ(ecc::sign(sig, bytes_of(digest), key, curve), ecc::codes::done);
  // r or s outside [1, n - 1].
  for (int which = 0; which < 2; ++which) {
    for (const std::vector<u8>& value : {std::vector<u8>{0}, n}) {
      ecc::signature bad;
      bad.r = sig.r;
      bad.s = sig.s;
      (which == 0 ? bad.r : bad.s).assign(bytes_of(value));
      EXPECT_EQ(ecc::verify(bad, bytes_of(digest), public_key.ref(), curve), ecc::codes::invalid);
    }
  }
  // Public keys that are no usable point.
  std::vector<u8> off_curve = vector_of(public_key.ref());
  off_curve.back() ^= 1;
  const std::vector<u8> bad_keys[] = {{0}, off_curve, {4, 1, 2}, {5}};
  for (const std::vector<u8>& bad : bad_keys) {
    EXPECT_EQ(ecc::verify(sig, bytes_of(digest), bytes_of(bad), curve), ecc::codes::unusable);
    hidden::secret_bytes shared;
    EXPECT_EQ(ecc::compute_shared_secret(shared, key, bytes_of(bad), curve), ecc::codes::bad_peer_key);
  }
  EXPECT_EQ(ecc::verify(sig, bytes_of(digest), public_key.ref(), none), ecc::codes::unusable);
  hidden::secret_bytes shared;
  EXPECT_EQ(ecc::compute_shared_secret(shared, key, public_key.ref(), none), ecc::codes::no_curve);
  EXPECT_EQ(ecc::compute_shared_secret(shared, secret_of(n), public_key.ref(), curve), ecc::codes::bad_private_key);
}

// A point of small order on a curve with cofactor 4 is refused before it
// can leak the private key modulo its order.
TEST(Ecc, RefusesPeerOutsideTheSubgroupOnCurvesWithCofactor) {
  const ecc::curve_pointer curve = named(ecc::secp112r2);
  hidden::secret_bytes key;
  buffer<u8> public_key;
  ASSERT_EQ(ecc::generate_key_pair(key, public_key, curve), ecc::codes::done);
  // Search x = 0, 1, ... for a point outside the group of G: with cofactor 4
  // most points are.
  for (u8 x = 1; x < 200; ++x) {
    std::vector<u8> compressed(1 + curve->field_bytes(), 0);
    compressed[0] = 2;
    compressed.back() = x;
    ecc::affine_point point;
    if (!ecc::decode_point(point, bytes_of(compressed), *curve)) continue;
    std::vector<u8> n(curve->scalar_bytes());
    curve->engine().constants(array_ref<u8>(), array_ref<u8>(), array_ref<u8>(),
                              array_ref<u8>(n.data(), n.size()));
    if (ecc::multiply(*curve, point, bytes_of(n)).at_infinity) continue;
    hidden::secret_bytes shared;
    EXPECT_EQ(ecc::compute_shared_secret(shared, key, bytes_of(compressed), curve), ecc::codes::bad_peer_key);
    return;
  }
  FAIL() << "no point outside the subgroup found";
}

// Wycheproof ECDSA verification (DER and IEEE P1363 signatures): every
// valid case verifies, every invalid one is refused.
TEST(EccWycheproof, EcdsaVerification) {
  struct file_case {
    const char* file;
    ecc::curve_id curve;
    bool p1363;
  };
  const file_case files[] = {
      {"ecdsa_secp256r1_sha256_test.json", ecc::secp256r1, false},
      {"ecdsa_secp384r1_sha256_test.json", ecc::secp384r1, false},
      {"ecdsa_secp384r1_sha384_test.json", ecc::secp384r1, false},
      {"ecdsa_secp521r1_sha512_test.json", ecc::secp521r1, false},
      {"ecdsa_secp256r1_sha256_p1363_test.json", ecc::secp256r1, true},
      {"ecdsa_secp384r1_sha384_p1363_test.json", ecc::secp384r1, true},
      {"ecdsa_secp521r1_sha512_p1363_test.json", ecc::secp521r1, true},
  };
  for (const file_case& f : files) {
    SCOPED_TRACE(f.file);
    const testing_support::json root =
        testing_support::json::parse(testing_support::read_test_data(std::string("wycheproof/") + f.file));
    const ecc::curve_pointer curve = named(f.curve);
    int checked = 0;
    for (const testing_support::json& group : root["testGroups"].items) {
      const std::string sha = group["sha"].text;
      const hash::algorithm algorithm = sha == "SHA-256"   ? hash::algorithm::sha256
                                        : sha == "SHA-384" ? hash::algorithm::sha384
                                                           : hash::algorithm::sha512;
      // The key through its SubjectPublicKeyInfo.
      const std::vector<u8> spki = from_hex(group["publicKeyDer"].text);
      pkc::subject_public_key_info info;
      asn1::input contents;
      ASSERT_TRUE(asn1::read_contents(asn1::tag_sequence, bytes_of(spki), contents, nullptr));
      ASSERT_TRUE(pkc::decode_subject_public_key_info(info, contents));
      ecc::public_key key;
      ASSERT_TRUE(ecc::load_public_key_info(key, info));
      ASSERT_EQ(key.parameters.id, f.curve);
      for (const testing_support::json& test : group["tests"].items) {
        SCOPED_TRACE("tcId " + test["tcId"].text);
        const std::vector<u8> sig_bytes = from_hex(test["sig"].text);
        const std::vector<u8> digest = digest_of(algorithm, from_hex(test["msg"].text));
        ecc::signature sig;
        bool decoded;
        if (f.p1363) {
          const std::size_t half = sig_bytes.size() / 2;
          decoded = !sig_bytes.empty() && sig_bytes.size() == 2 * static_cast<std::size_t>(curve->scalar_bytes());
          if (decoded) {
            sig.r.assign(array_const_ref<u8>(sig_bytes.data(), half));
            sig.s.assign(array_const_ref<u8>(sig_bytes.data() + half, half));
          }
        } else {
          decoded = ecc::decode_signature_der(sig, bytes_of(sig_bytes));
        }
        const bool accepted =
            decoded && ecc::verify(sig, bytes_of(digest), key.point.ref(), curve) == ecc::codes::valid;
        const std::string& result = test["result"].text;
        if (result == "valid") {
          EXPECT_TRUE(accepted);
        } else if (result == "invalid") {
          EXPECT_FALSE(accepted);
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 200);
  }
}

// Wycheproof ECDH, public keys as SubjectPublicKeyInfo and as bare points.
// "acceptable" cases (compressed points, unusual but legal encodings, and
// explicit curve parameters, which are refused here on purpose) may go
// either way.
TEST(EccWycheproof, SharedSecrets) {
  struct file_case {
    const char* file;
    ecc::curve_id curve;
    bool point_form;
  };
  const file_case files[] = {
      {"ecdh_secp256r1_test.json", ecc::secp256r1, false},
      {"ecdh_secp384r1_test.json", ecc::secp384r1, false},
      {"ecdh_secp521r1_test.json", ecc::secp521r1, false},
      {"ecdh_secp256r1_ecpoint_test.json", ecc::secp256r1, true},
      {"ecdh_secp384r1_ecpoint_test.json", ecc::secp384r1, true},
      {"ecdh_secp521r1_ecpoint_test.json", ecc::secp521r1, true},
  };
  for (const file_case& f : files) {
    SCOPED_TRACE(f.file);
    const testing_support::json root =
        testing_support::json::parse(testing_support::read_test_data(std::string("wycheproof/") + f.file));
    const ecc::curve_pointer curve = named(f.curve);
    for (const testing_support::json& group : root["testGroups"].items) {
      for (const testing_support::json& test : group["tests"].items) {
        SCOPED_TRACE("tcId " + test["tcId"].text + " " + test["comment"].text);
        const std::vector<u8> peer = from_hex(test["public"].text);
        std::vector<u8> point;
        bool loaded = true;
        if (f.point_form) {
          point = peer;
        } else {
          pkc::subject_public_key_info info;
          asn1::input contents;
          asn1::input rest;
          ecc::public_key key;
          loaded = asn1::read_contents(asn1::tag_sequence, bytes_of(peer), contents, &rest) && rest.empty() &&
                   pkc::decode_subject_public_key_info(info, contents) && ecc::load_public_key_info(key, info) &&
                   key.parameters.id == f.curve;
          point = vector_of(key.point.ref());
        }
        hidden::secret_bytes shared;
        const bool agreed = loaded && ecc::compute_shared_secret(shared, secret_of(from_hex(test["private"].text)),
                                                                 bytes_of(point), curve) == ecc::codes::done;
        const std::string& result = test["result"].text;
        if (result == "valid") {
          EXPECT_TRUE(agreed);
        } else if (result == "invalid") {
          EXPECT_FALSE(agreed);
        }
        if (agreed) {
          EXPECT_EQ(to_hex(bytes_of(plain_bytes(shared))), test["shared"].text);
        }
      }
    }
  }
}

// The DER of a whole ECPrivateKey, PKCS #8 and SubjectPublicKeyInfo.
std::vector<u8> ec_private_key_der(const ecc::private_key& key) {
  array<u8> contents;
  ecc::save_private_key(contents, key);
  array<u8> der;
  asn1::write_element(der, asn1::tag_sequence, contents);
  return vector_of(der.ref());
}

std::vector<u8> pkcs8_der(const ecc::private_key& key) {
  pkc::private_key_info info;
  ecc::save_private_key_info(key, info);
  array<u8> der;
  pkc::encode_private_key_info(der, info);
  return vector_of(der.ref());
}

std::vector<u8> spki_der(const ecc::public_key& key) {
  pkc::subject_public_key_info info;
  ecc::save_public_key_info(key, info);
  array<u8> der;
  pkc::encode_subject_public_key_info(der, info);
  return vector_of(der.ref());
}

bool read_ec_private_key(ecc::private_key& key, const std::vector<u8>& der) {
  asn1::input contents;
  asn1::input rest;
  return asn1::read_contents(asn1::tag_sequence, bytes_of(der), contents, &rest) && rest.empty() &&
         ecc::decode_private_key(key, contents);
}

bool read_pkcs8(ecc::private_key& key, const std::vector<u8>& der) {
  asn1::input contents;
  asn1::input rest;
  pkc::private_key_info info;
  return asn1::read_contents(asn1::tag_sequence, bytes_of(der), contents, &rest) && rest.empty() &&
         pkc::decode_private_key_info(info, contents) && ecc::load_private_key_info(key, info);
}

bool read_spki(ecc::public_key& key, const std::vector<u8>& der) {
  asn1::input contents;
  asn1::input rest;
  pkc::subject_public_key_info info;
  return asn1::read_contents(asn1::tag_sequence, bytes_of(der), contents, &rest) && rest.empty() &&
         pkc::decode_subject_public_key_info(info, contents) && ecc::load_public_key_info(key, info);
}

TEST(EccKeys, RecordShapesAndEquality) {
  ecc::domain_parameters named(ecc::secp256r1);
  EXPECT_TRUE(named.is_valid());
  named.p.assign(bytes_of(std::vector<u8>{1}));
  EXPECT_FALSE(named.is_valid());
  ecc::domain_parameters full;
  for (buffer<u8>* field : {&full.p, &full.a, &full.b, &full.g, &full.n}) field->assign(bytes_of(std::vector<u8>{7}));
  EXPECT_TRUE(full.is_valid());
  ecc::domain_parameters other;
  for (buffer<u8>* field : {&other.p, &other.a, &other.b, &other.g, &other.n}) {
    field->assign(bytes_of(std::vector<u8>{7}));
  }
  other.cofactor = 4;
  EXPECT_TRUE(full == other);  // the cofactor is not compared
  other.n.assign(array_const_ref<u8>());
  EXPECT_FALSE(other.is_valid());
  EXPECT_FALSE(ecc::domain_parameters() == ecc::domain_parameters());
  EXPECT_FALSE(full == ecc::domain_parameters(ecc::secp256r1));
}

// The small readers inside the key encodings: FieldID (prime fields only,
// p's content octets as they stand) and the optional [1] public key.
TEST(EccKeys, FieldIdAndPublicKeyField) {
  ecc::domain_parameters parameters;
  asn1::input rest;
  const std::vector<u8> field_id = from_hex("300d06072a8648ce3d0101020200ff" "aa");
  ASSERT_TRUE(ecc::decode_field_id(asn1::tag_sequence, bytes_of(field_id), &rest, parameters));
  EXPECT_EQ(to_hex(parameters.p.ref()), "00ff");
  EXPECT_EQ(to_hex(rest), "aa");
  EXPECT_FALSE(ecc::decode_field_id(asn1::tag_sequence, bytes_of(from_hex("300d06072a8648ce3d0102020200ff")),
                                    nullptr, parameters));  // characteristic-two-field

  ecc::private_key key;
  const std::vector<u8> other_element = from_hex("a0020500");
  const std::vector<u8> nine = {9};
  rest = bytes_of(nine);
  EXPECT_TRUE(ecc::decode_public_key_field(asn1::context_constructed(1), bytes_of(other_element), &rest, key));
  EXPECT_EQ(to_hex(rest), "09");  // absent: rest untouched
  EXPECT_FALSE(ecc::decode_public_key_field(asn1::context_constructed(1), bytes_of(from_hex("a1050303040102")),
                                            nullptr, key));  // four unused bits
  EXPECT_TRUE(key.point.empty());
  EXPECT_TRUE(ecc::decode_public_key_field(asn1::context_constructed(1), bytes_of(from_hex("a1050303000102")),
                                           nullptr, key));
  EXPECT_EQ(to_hex(key.point.ref()), "0102");
}

// ECPrivateKey: the writer's bytes, and the merge rules of the reader.
TEST(EccKeys, PrivateKeyWriterAndMerge) {
  ecc::private_key key;
  key.parameters = ecc::domain_parameters(ecc::secp256r1);
  key.d.assign(bytes_of(std::vector<u8>(32, 0x11)));
  array<u8> contents;
  ecc::save_private_key(contents, key);
  EXPECT_EQ(to_hex(contents.ref()), "020101" "0420" + std::string(64, '1') + "a00a06082a8648ce3d030107");
  const std::vector<u8> der = ec_private_key_der(key);

  // Into a record of another curve: refused, record unchanged.
  ecc::private_key p384;
  p384.parameters = ecc::domain_parameters(ecc::secp384r1);
  EXPECT_FALSE(read_ec_private_key(p384, der));
  EXPECT_EQ(p384.parameters.id, ecc::secp384r1);
  EXPECT_TRUE(p384.d.empty());

  // Into an empty record: parameters and scalar; a [1] brings the point.
  std::vector<u8> with_point = der;
  const ecc::curve_pointer curve = named(ecc::secp256r1);
  buffer<u8> point;
  ASSERT_TRUE(ecc::derive_public_key(point, key.d, *curve));
  array<u8> body;
  ecc::save_private_key(body, key);
  asn1::write_tag(asn1::context_constructed(1), body);
  const i32 start = asn1::begin_contents(body);
  asn1::bit_string bits;
  bits.bytes.assign(point.ref());
  asn1::write_tag(asn1::tag_bit_string, body);
  const i32 inner = asn1::begin_contents(body);
  asn1::write_bit_string_contents(bits, body);
  asn1::finish_length(body, inner);
  asn1::finish_length(body, start);
  array<u8> full;
  asn1::write_element(full, asn1::tag_sequence, body);
  ecc::private_key loaded;
  ASSERT_TRUE(read_ec_private_key(loaded, vector_of(full.ref())));
  EXPECT_EQ(loaded.parameters.id, ecc::secp256r1);
  EXPECT_EQ(to_hex(loaded.point.ref()), to_hex(point.ref()));
  EXPECT_EQ(plain_bytes(loaded.d), plain_bytes(key.d));
  // A record that already holds another public key refuses it.
  ecc::private_key holder;
  holder.point.assign(bytes_of(std::vector<u8>{4, 1, 2}));
  EXPECT_FALSE(read_ec_private_key(holder, vector_of(full.ref())));

  // Version 2 reads as well; no valid parameters write only version and key.
  std::vector<u8> version2 = der;
  version2[4] = 2;
  ecc::private_key v2;
  EXPECT_TRUE(read_ec_private_key(v2, version2));
  ecc::private_key bare;
  bare.d.assign(bytes_of(std::vector<u8>{5}));
  array<u8> bare_contents;
  ecc::save_private_key(bare_contents, bare);
  EXPECT_EQ(to_hex(bare_contents.ref()), "020101040105");

  // PKCS #8 of another algorithm is not an EC key.
  pkc::private_key_info rsa_info;
  rsa_info.algorithm.algorithm.assign(array_const_ref<u32>(kRsaEncryption));
  ecc::private_key none;
  EXPECT_FALSE(ecc::load_private_key_info(none, rsa_info));
}

// SubjectPublicKeyInfo: named curves only (RFC 5480); explicit parameters,
// implicitCA, absent parameters and unused bits are refused.
TEST(EccKeys, PublicKeyInfoTakesNamedCurvesOnly) {
  ecc::public_key key;
  key.parameters = ecc::domain_parameters(ecc::secp256r1);
  key.point.assign(bytes_of(std::vector<u8>{4, 1, 2}));
  pkc::subject_public_key_info info;
  ecc::save_public_key_info(key, info);
  ecc::public_key loaded;
  ASSERT_TRUE(ecc::load_public_key_info(loaded, info));
  EXPECT_EQ(loaded.parameters.id, ecc::secp256r1);
  info.algorithm.algorithm.assign(ecc::sec_ecdh_oid);
  EXPECT_TRUE(ecc::load_public_key_info(loaded, info));

  pkc::subject_public_key_info bad = info;
  bad.public_key.unused_bits = 4;
  EXPECT_FALSE(ecc::load_public_key_info(loaded, bad));
  bad = info;
  bad.algorithm.parameters.assign(array_const_ref<u8>());
  EXPECT_FALSE(ecc::load_public_key_info(loaded, bad));
  bad = info;
  bad.algorithm.parameters.assign(bytes_of(from_hex("0500")));
  EXPECT_FALSE(ecc::load_public_key_info(loaded, bad));
  // The explicit form of P-256 (what openssl writes with -param_enc explicit).
  bad = info;
  array<u8> explicit_parameters;
  ecc::encode_parameters(explicit_parameters, explicit_p256());
  bad.algorithm.parameters.assign(explicit_parameters.ref());
  EXPECT_FALSE(ecc::load_public_key_info(loaded, bad));
  // Another curve than the record's.
  ecc::public_key p384;
  p384.parameters = ecc::domain_parameters(ecc::secp384r1);
  EXPECT_FALSE(ecc::load_public_key_info(p384, info));
}

// Explicit parameters work only when they describe a sound curve: each
// defect below is refused by make_curve().
TEST(EccKeys, ExplicitParametersAreValidatedInFull) {
  const ecc::domain_parameters good = explicit_p256();
  const ecc::curve_pointer curve = ecc::make_curve(good);
  ASSERT_NE(curve, nullptr);
  // The explicit curve computes what the named one does.
  hidden::secret_bytes key;
  buffer<u8> public_key;
  ASSERT_EQ(ecc::generate_key_pair(key, public_key, curve), ecc::codes::done);
  buffer<u8> named_public;
  ASSERT_TRUE(ecc::derive_public_key(named_public, key, *named(ecc::secp256r1)));
  EXPECT_EQ(to_hex(public_key.ref()), to_hex(named_public.ref()));

  // The DER form survives a round trip.
  array<u8> der;
  ecc::encode_parameters(der, good);
  asn1::tag tag = 0;
  asn1::input contents;
  ASSERT_TRUE(asn1::read_element(tag, der.ref(), contents, nullptr));
  ecc::domain_parameters decoded;
  ASSERT_TRUE(ecc::decode_parameters(decoded, tag, contents));
  EXPECT_TRUE(decoded == good);
  EXPECT_EQ(decoded.cofactor, 1u);

  struct defect {
    const char* what;
    void (*apply)(ecc::domain_parameters&);
  };
  const defect defects[] = {
      {"G off the curve", [](ecc::domain_parameters& d) { d.g[d.g.size() - 1] ^= 1; }},
      {"G at infinity", [](ecc::domain_parameters& d) { d.g.assign(bytes_of(std::vector<u8>{0})); }},
      {"n not the order of G", [](ecc::domain_parameters& d) { d.n[d.n.size() - 1] ^= 2; }},
      {"a not below p", [](ecc::domain_parameters& d) { d.a.assign(d.p.ref()); }},
      {"p not prime", [](ecc::domain_parameters& d) { d.p[d.p.size() - 1] ^= 2; }},
      {"zero discriminant", [](ecc::domain_parameters& d) {
         d.a.assign(bytes_of(std::vector<u8>(32, 0)));
         d.b.assign(bytes_of(std::vector<u8>(32, 0)));
       }},
      {"named and explicit at once", [](ecc::domain_parameters& d) { d.id = ecc::secp256r1; }},
  };
  for (const defect& c : defects) {
    SCOPED_TRACE(c.what);
    ecc::domain_parameters bad;
    bad.p.assign(good.p.ref());
    bad.a.assign(good.a.ref());
    bad.b.assign(good.b.ref());
    bad.g.assign(good.g.ref());
    bad.n.assign(good.n.ref());
    c.apply(bad);
    EXPECT_EQ(ecc::make_curve(bad), nullptr);
  }
}

TEST(EccKeys, SignatureDerIsStrict) {
  struct decode_case {
    const char* der;
    bool accepted;
  };
  const decode_case cases[] = {
      {"3006020101020102", true},
      {"300702020080020102", true},           // 00 before a top bit
      {"30070202000102010200", false},        // trailing byte inside
      {"3006020101020102" "00", false},       // trailing byte outside
      {"3007020200010201" "02", false},       // non-minimal INTEGER
      {"3006020181020102", false},            // negative r
      {"308106020101020102", false},          // long-form length
      {"3003020101", false},                  // s missing
      {"3006020100020102", true},             // r = 0 decodes; verify refuses it
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.der);
    ecc::signature sig;
    EXPECT_EQ(ecc::decode_signature_der(sig, bytes_of(from_hex(c.der))), c.accepted);
  }
  ecc::signature sig;
  sig.r.assign(bytes_of(from_hex("8000")));
  sig.s.assign(bytes_of(from_hex("000001")));
  array<u8> out;
  ecc::encode_signature(sig, out);
  EXPECT_EQ(to_hex(out.ref()), "020300800002" "0101");
}

class EccWithOpenssl : public testing::Test {
 protected:
  void SetUp() override { ORV_REQUIRE_TOOL("openssl"); }

  testing_support::command_result openssl(const std::string& arguments) {
    return testing_support::run_command("openssl " + arguments);
  }
  std::string at(const std::string& name) const { return testing_support::shell_quote(folder_.at(name)); }
  void put(const std::string& name, const std::vector<u8>& bytes) {
    testing_support::put_file(folder_.at(name), std::string(bytes.begin(), bytes.end()));
  }
  std::vector<u8> get(const std::string& name) {
    const std::string content = testing_support::file_content(folder_.at(name));
    return std::vector<u8>(content.begin(), content.end());
  }

  testing_support::temp_folder folder_;
};

struct interop_curve {
  const char* openssl_name;
  ecc::curve_id id;
};
constexpr interop_curve kInteropCurves[] = {{"prime256v1", ecc::secp256r1},
                                            {"secp384r1", ecc::secp384r1},
                                            {"secp521r1", ecc::secp521r1},
                                            {"secp256k1", ecc::secp256k1},
                                            {"brainpoolP256r1", ecc::brainpool_p256r1},
                                            {"brainpoolP512r1", ecc::brainpool_p512r1}};

// Keys made by openssl load here in all three forms; signatures go both ways
// and ECDH agrees in both directions.
TEST_F(EccWithOpenssl, KeysSignaturesAndSecretsBothWays) {
  const std::vector<u8> message = {'i', 'n', 't', 'e', 'r', 'o', 'p'};
  put("data", message);
  const std::vector<u8> digest = digest_of(hash::algorithm::sha256, message);
  for (const interop_curve& c : kInteropCurves) {
    SCOPED_TRACE(c.openssl_name);
    const ecc::curve_pointer curve = named(c.id);
    ASSERT_EQ(openssl(std::string("ecparam -genkey -noout -name ") + c.openssl_name + " -outform DER -out " +
                      at("theirs.der"))
                  .exit_code,
              0);
    ASSERT_EQ(openssl("pkcs8 -topk8 -nocrypt -inform DER -in " + at("theirs.der") + " -outform DER -out " +
                      at("theirs.p8"))
                  .exit_code,
              0);
    ASSERT_EQ(openssl("pkey -inform DER -in " + at("theirs.der") + " -pubout -outform DER -out " +
                      at("theirs.pub"))
                  .exit_code,
              0);
    ecc::private_key theirs;
    ecc::private_key theirs_p8;
    ecc::public_key theirs_public;
    ASSERT_TRUE(read_ec_private_key(theirs, get("theirs.der")));
    ASSERT_TRUE(read_pkcs8(theirs_p8, get("theirs.p8")));
    ASSERT_TRUE(read_spki(theirs_public, get("theirs.pub")));
    EXPECT_EQ(theirs.parameters.id, c.id);
    EXPECT_EQ(plain_bytes(theirs.d), plain_bytes(theirs_p8.d));
    buffer<u8> derived;
    ASSERT_TRUE(ecc::derive_public_key(derived, theirs.d, *curve));
    EXPECT_EQ(to_hex(derived.ref()), to_hex(theirs_public.point.ref()));
    EXPECT_EQ(to_hex(theirs.point.ref()), to_hex(theirs_public.point.ref()));  // openssl writes [1]

    // Our key in each form, read back by openssl.
    ecc::private_key ours;
    ours.parameters = ecc::domain_parameters(c.id);
    ASSERT_EQ(ecc::generate_key_pair(ours.d, ours.point, curve), ecc::codes::done);
    put("ours.der", ec_private_key_der(ours));
    put("ours.p8", pkcs8_der(ours));
    ASSERT_EQ(openssl("ec -inform DER -in " + at("ours.der") + " -check -noout").exit_code, 0);
    ASSERT_EQ(openssl("pkey -inform DER -in " + at("ours.p8") + " -pubout -outform DER -out " + at("ours.pub"))
                  .exit_code,
              0);
    EXPECT_EQ(get("ours.pub"), spki_der(ours));

    // Signatures: ours verified by openssl, theirs verified here.
    ecc::signature sig;
    ASSERT_EQ(ecc::sign(sig, bytes_of(digest), ours.d, curve), ecc::codes::done);
    array<u8> sig_der;
    ecc::encode_signature_der(sig, sig_der);
    put("ours.sig", vector_of(sig_der.ref()));
    const testing_support::command_result checked = openssl("dgst -sha256 -keyform DER -verify " + at("ours.pub") +
                                                            " -signature " + at("ours.sig") + " " + at("data"));
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
    ASSERT_EQ(openssl("dgst -sha256 -keyform DER -sign " + at("theirs.der") + " -out " + at("theirs.sig") + " " +
                      at("data"))
                  .exit_code,
              0);
    ecc::signature their_sig;
    ASSERT_TRUE(ecc::decode_signature_der(their_sig, bytes_of(get("theirs.sig"))));
    EXPECT_EQ(ecc::verify(their_sig, bytes_of(digest), theirs_public.point.ref(), curve), ecc::codes::valid);

    // ECDH both ways.
    const testing_support::command_result derived_there = openssl(
        "pkeyutl -derive -keyform DER -inkey " + at("theirs.der") + " -peerform DER -peerkey " + at("ours.pub") +
        " -out " + at("secret"));
    ASSERT_EQ(derived_there.exit_code, 0) << derived_there.output;
    hidden::secret_bytes shared;
    ASSERT_EQ(ecc::compute_shared_secret(shared, ours.d, theirs_public.point.ref(), curve), ecc::codes::done);
    EXPECT_EQ(plain_bytes(shared), get("secret"));
  }
}

// P-256's dedicated field against the generic one on the values where its
// shortcuts carry: 0, 1, p - 1, limbs of all ones and products that reach
// the top of the double-width result.
TEST(EccP256Field, AgreesWithTheGenericField) {
  namespace field = pkc::ecc::hidden;
  using field::limb;
  field::field<4> generic;
  field::field<4, true> dedicated;
  ASSERT_TRUE(generic.set_up(field::p256_prime));
  ASSERT_TRUE(dedicated.set_up(field::p256_prime));
  const limb* p = field::p256_prime;
  const limb values[][4] = {{0, 0, 0, 0},
                            {1, 0, 0, 0},
                            {p[0] - 1, p[1], p[2], p[3]},
                            {p[0] - 2, p[1], p[2], p[3]},
                            {~0ULL, ~0ULL, ~0ULL, p[3] - 1},
                            {0, 0, 0, 0x8000000000000000ULL},
                            {0xffffffff00000000ULL, 0x00000000ffffffffULL, ~0ULL, 0xfffffffeffffffffULL},
                            {0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0x0f1e2d3c4b5a6978ULL, 0x8796a5b4c3d2e1f0ULL}};
  for (const auto& a : values) {
    limb expected[4];
    limb actual[4];
    generic.square(expected, a);
    dedicated.square(actual, a);
    EXPECT_TRUE(generic.equal_public(expected, actual)) << "square " << a[0];
    field::p256::square_portable(actual, a);
    EXPECT_TRUE(generic.equal_public(expected, actual)) << "portable square " << a[0];
#if defined(__x86_64__)
    field::p256::square_mulq(actual, a);  // square() takes MULX where it can
    EXPECT_TRUE(generic.equal_public(expected, actual)) << "MULQ square " << a[0];
#endif
    generic.invert(expected, a);
    dedicated.invert(actual, a);
    EXPECT_TRUE(generic.equal_public(expected, actual)) << "invert " << a[0];
    for (const auto& b : values) {
      generic.mul(expected, a, b);
      dedicated.mul(actual, a, b);
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "mul " << a[0] << " " << b[0];
      field::p256::mul_portable(actual, a, b);
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "portable mul " << a[0] << " " << b[0];
#if defined(__x86_64__)
      // mul() takes MULX where the processor has it; the other roads too,
      // and the product of the other four-limb fields (the modulus, then
      // -p^-1 mod 2^64, as the generic field keeps them).
      field::p256::mul_mulq(actual, a, b);
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "MULQ mul " << a[0] << " " << b[0];
      field::mul4_mulq(actual, a, b, generic.modulus());
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "MULQ mul4 " << a[0] << " " << b[0];
      if (cpu::use_mulx()) {
        field::mul4_mulx(actual, a, b, generic.modulus());
        EXPECT_TRUE(generic.equal_public(expected, actual)) << "MULX mul4 " << a[0] << " " << b[0];
      }
#endif
      generic.add(expected, a, b);
      dedicated.add(actual, a, b);
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "add " << a[0] << " " << b[0];
      field::p256::add_portable(actual, a, b);
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "portable add " << a[0] << " " << b[0];
      generic.subtract(expected, a, b);
      dedicated.subtract(actual, a, b);
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "subtract " << a[0] << " " << b[0];
      field::p256::subtract_portable(actual, a, b);
      EXPECT_TRUE(generic.equal_public(expected, actual)) << "portable subtract " << a[0] << " " << b[0];
    }
  }
  // A plain value above p converts like any other (the conversions rely on it).
  const limb above[4] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
  limb expected[4];
  limb actual[4];
  generic.to_montgomery(expected, above);
  dedicated.to_montgomery(actual, above);
  EXPECT_TRUE(generic.equal_public(expected, actual));
}

// P-256 multiplies G over a signed-window comb of affine multiples; the
// plain window ladder (any point) must give the same points on the scalars
// where the recodings carry or end: near 0 and n, digits at the limits of
// the comb's and the ladder's windows, long runs of ones and zeros.
TEST(EccP256Comb, BaseMultiplesAgreeWithTheWindowLadder) {
  const ecc::curve_pointer curve = named(ecc::secp256r1);
  const ecc::hidden::engine& engine = curve->engine();
  std::vector<u8> gx(32), gy(32);
  engine.base_point(array_ref<u8>(gx.data(), 32), array_ref<u8>(gy.data(), 32));
  const char* const n_minus_one = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  const char* const scalars[] = {
      "01", "02", "03", "0f", "10", "11", "1f", "20", "21", "3f", "40", "41", "7f", "80", "81", "ff", "0100",
      "0fe0", "3fc0", "4040",
      n_minus_one,
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc63254f",  // n - 2
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632540",
      "8000000000000000000000000000000000000000000000000000000000000000",
      "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff80",
      "5555555555555555555555555555555555555555555555555555555555555555",
      "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0",
      "0000000000000000000000000000000100000000000000000000000000000000"};
  for (const char* hex : scalars) {
    SCOPED_TRACE(hex);
    std::vector<u8> k = from_hex(hex);
    k.insert(k.begin(), 32 - k.size(), 0);
    std::vector<u8> x(32), y(32), ladder_x(32), ladder_y(32);
    ASSERT_TRUE(engine.multiply_base(array_ref<u8>(x.data(), 32), array_ref<u8>(y.data(), 32), bytes_of(k)));
    ASSERT_TRUE(engine.multiply(array_ref<u8>(ladder_x.data(), 32), array_ref<u8>(ladder_y.data(), 32),
                                bytes_of(gx), bytes_of(gy), bytes_of(k)));
    EXPECT_EQ(to_hex(bytes_of(x)), to_hex(bytes_of(ladder_x)));
    EXPECT_EQ(to_hex(bytes_of(y)), to_hex(bytes_of(ladder_y)));
  }
  // n - 1 is -G; 0 is the point at infinity.
  std::vector<u8> x(32), y(32);
  ASSERT_TRUE(engine.multiply_base(array_ref<u8>(x.data(), 32), array_ref<u8>(y.data(), 32),
                                   bytes_of(from_hex(n_minus_one))));
  EXPECT_EQ(x, gx);
  EXPECT_NE(y, gy);
  EXPECT_FALSE(engine.multiply_base(array_ref<u8>(x.data(), 32), array_ref<u8>(y.data(), 32),
                                    bytes_of(std::vector<u8>(32, 0))));
}

}  // namespace
}  // namespace orv
