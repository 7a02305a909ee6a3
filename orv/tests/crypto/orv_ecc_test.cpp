#include "orv_ecc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_ecc_curves.h"
#include "orv_ecc_engine.h"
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

std::vector<u8> vector_of(array_const_ref<u8> bytes) {
  return std::vector<u8>(bytes.begin(), bytes.end());
}

std::vector<u8> plain(const hidden::secret_bytes& secret) {
  const hidden::secret_bytes::reader reader(secret);
  return vector_of(reader.bytes());
}

hidden::secret_bytes secret_of(const std::vector<u8>& bytes) {
  hidden::secret_bytes secret;
  secret.assign(bytes_of(bytes));
  return secret;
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
    EXPECT_EQ(plain(one), plain(two));
    EXPECT_EQ(one.size(), curve->field_bytes());

    // A compressed public key verifies as well.
    std::vector<u8> compressed(alice_public.data(), alice_public.data() + 1 + curve->field_bytes());
    compressed[0] = static_cast<u8>(2 + (alice_public[alice_public.size() - 1] & 1));
    EXPECT_EQ(ecc::verify(sig, bytes_of(digest), bytes_of(compressed), curve), ecc::codes::valid);
  }
}

// RFC 5903 section 8.1 (ECDH on P-256, the IKE test vector).
TEST(Ecc, Rfc5903SharedSecret) {
  const ecc::curve_pointer curve = named(ecc::secp256r1);
  const hidden::secret_bytes i =
      secret_of(from_hex("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433"));
  const std::vector<u8> gr = from_hex(
      "04D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF6356FBF3CA366CC23E8157854C13C58D6AAC23F046AD"
      "A30F8353E74F33039872AB");
  buffer<u8> gi;
  ASSERT_TRUE(ecc::derive_public_key(gi, i, *curve));
  EXPECT_EQ(to_hex(gi.ref()),
            "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab1f45b33"
            "accf5f58389e0577b8990bb3");
  hidden::secret_bytes shared;
  ASSERT_EQ(ecc::compute_shared_secret(shared, i, bytes_of(gr), curve), ecc::codes::done);
  EXPECT_EQ(to_hex(bytes_of(plain(shared))), "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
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
          EXPECT_EQ(to_hex(bytes_of(plain(shared))), test["shared"].text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv
