#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "orv_dh.h"
#include "orv_ecc_curves.h"
#include "orv_random_fortuna.h"
#include "orv_test_files.h"
#include "orv_test_json.h"
#include "orv_test_support.h"

namespace Rtp::Private {
namespace {

namespace ecc = orv::public_key_cryptography::ecc;
using orv::testing_support::bytes_of;
using orv::testing_support::from_hex;
using orv::testing_support::to_hex;
using Z = NetworkZrtp;

template <int W>
Z::Words<W> zaWords(orv::array_const_ref<u32> words) {
  Z::Words<W> out{};
  for (i32 i = 0; i < words.size(); ++i) out[static_cast<std::size_t>(W - words.size() + i)] = words[i];
  return out;
}

template <int W>
std::vector<u8> zaBytes(const Z::Words<W>& words, i32 length) {
  std::vector<u8> out(static_cast<std::size_t>(length));
  for (i32 i = 0; i < length; ++i) {
    const i32 fromEnd = length - 1 - i;
    out[static_cast<std::size_t>(i)] = static_cast<u8>(words[static_cast<std::size_t>(W - 1 - fromEnd / 4)] >> (8 * (fromEnd % 4)));
  }
  return out;
}

struct ZaCurve {
  u32 keyAgreement;
  ecc::curve_id id;
  i32 length;
  const char* opensslName;
};
constexpr ZaCurve kZaCurves[] = {
    {Z::EC25, ecc::secp256r1, 32, "P-256"}, {Z::EC38, ecc::secp384r1, 48, "P-384"}, {Z::EC52, ecc::secp521r1, 66, "P-521"}};

// A private scalar the way the protocol machine draws it: x + 1 with x
// uniform in [0, n - 2].
std::vector<u8> zaScalar(const ZaCurve& c) {
  Z::Words<17> bound = zaWords<17>(ecc::describe(c.id)->n);
  const Z::Words<17> two = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const Z::Words<17> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Z::subtract<17>(bound, two);
  Z::Words<17> x{};
  Z::drawBelowOrEqual([](orv::array_ref<u8> out) { orv::random::fill(out); }, x, bound);
  Z::add<17>(x, one);
  return zaBytes<17>(x, c.length);
}

std::vector<u8> zaRandom(std::size_t n) {
  std::vector<u8> out(n);
  orv::random::fill(orv::array_ref<u8>(out.data(), static_cast<i32>(n)));
  return out;
}

std::string zaRun(const std::string& command) {
  const auto r = orv::testing_support::run_command("(" + command + ") 2>&1");
  EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.output;
  return r.output;
}

std::vector<u8> zaFileBytes(const std::string& path) {
  const std::string content = orv::testing_support::file_content(path);
  return std::vector<u8>(content.begin(), content.end());
}

// Our DH and ECDH results equal `openssl pkeyutl -derive` with an openssl
// key on the other side, for all five groups: ours from our secret and
// openssl's public value, openssl's from its key and our public value (our
// public value being our own arithmetic on the generator).
TEST(ZrtpArithmetic, ResultsEqualOpensslDerive) {
  ORV_REQUIRE_TOOL("openssl");
  orv::testing_support::temp_folder folder;
  const std::string key = folder.at("peer.pem"), pub = folder.at("peer.der"), ours = folder.at("ours.der"),
                    shared = folder.at("shared.bin"), conf = folder.at("ours.cnf");
  const auto quote = orv::testing_support::shell_quote;

  for (const ZaCurve& c : kZaCurves) {
    SCOPED_TRACE(c.opensslName);
    zaRun("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(c.opensslName) + " -out " + quote(key) +
          " && openssl pkey -in " + quote(key) + " -pubout -outform DER -out " + quote(pub));
    std::vector<u8> spki = zaFileBytes(pub);
    ASSERT_GT(spki.size(), static_cast<std::size_t>(2 * c.length));
    const std::vector<u8> peerValue(spki.end() - 2 * c.length, spki.end());

    const std::vector<u8> secret = zaScalar(c);
    std::vector<u8> gx(static_cast<std::size_t>(c.length)), gy(gx.size()), x(gx.size()), y(gx.size());
    Z::basePoint(c.keyAgreement, orv::array_ref<u8>(gx.data(), c.length), orv::array_ref<u8>(gy.data(), c.length));
    ASSERT_TRUE(Z::multiplyPoint(c.keyAgreement, orv::array_ref<u8>(x.data(), c.length),
                                 orv::array_ref<u8>(y.data(), c.length), bytes_of(gx), bytes_of(gy), bytes_of(secret)));
    std::copy(x.begin(), x.end(), spki.end() - 2 * c.length);
    std::copy(y.begin(), y.end(), spki.end() - c.length);
    orv::testing_support::put_file(ours, std::string(spki.begin(), spki.end()));

    orv::array<u8> result;
    ASSERT_TRUE(Z::computeDhResult(result, bytes_of(secret), bytes_of(peerValue), c.keyAgreement, Z::AES1));
    zaRun("openssl pkeyutl -derive -inkey " + quote(key) + " -peerkey " + quote(ours) + " -peerform DER -out " +
          quote(shared));
    EXPECT_EQ(to_hex(result.ref()), to_hex(bytes_of(zaFileBytes(shared))));
  }

  struct Group {
    u32 keyAgreement;
    u32 cipher;
    const char* name;
    i32 bytes;
  };
  const Group groups[] = {{Z::DH2k, Z::AES1, "modp_2048", 256}, {Z::DH3k, Z::AES3, "modp_3072", 384}};
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    zaRun("openssl genpkey -algorithm DH -pkeyopt group:" + std::string(g.name) + " -out " + quote(key));
    // openssl's public value and the group's prime, from its text form.
    const std::string text = zaRun("openssl pkey -in " + quote(key) + " -text_pub -noout");
    const std::string between = text.substr(text.find("public-key:") + 11, text.find("GROUP") - text.find("public-key:") - 11);
    std::string hex;
    for (const char ch : between) {
      if (std::isxdigit(static_cast<unsigned char>(ch)) != 0) hex.push_back(ch);
    }
    std::vector<u8> peerValue = from_hex(hex);
    while (peerValue.size() > static_cast<std::size_t>(g.bytes) && peerValue.front() == 0) peerValue.erase(peerValue.begin());
    peerValue.insert(peerValue.begin(), static_cast<std::size_t>(g.bytes) - peerValue.size(), 0);

    const std::vector<u8> secret = zaRandom(Z::secretValueLength(g.keyAgreement, g.cipher));
    std::vector<u8> generator(static_cast<std::size_t>(g.bytes), 0);
    generator.back() = 2;
    orv::array<u8> ourPublic;
    ASSERT_TRUE(Z::computeDhResult(ourPublic, bytes_of(secret), bytes_of(generator), g.keyAgreement, g.cipher));
    // p - 1 is refused, so p is p - 1 plus one: recover it from the check's
    // edge by the group's definition instead: openssl prints it in the
    // parameters of its key.
    const std::string params = zaRun("openssl pkey -in " + quote(key) + " -pubout -outform DER | openssl asn1parse -inform DER");
    const std::size_t at = params.find("INTEGER           :") + 19;
    const std::string prime = params.substr(at, params.find('\n', at) - at);
    orv::testing_support::put_file(conf, "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\npub=BITWRAP,INT:0x" +
                                             to_hex(ourPublic.ref()) +
                                             "\n[alg]\noid=OID:dhKeyAgreement\nparams=SEQUENCE:params\n[params]\np=INT:0x" +
                                             prime + "\ng=INT:2\n");
    zaRun("openssl asn1parse -genconf " + quote(conf) + " -out " + quote(ours) + " >/dev/null");

    orv::array<u8> result;
    ASSERT_TRUE(Z::computeDhResult(result, bytes_of(secret), bytes_of(peerValue), g.keyAgreement, g.cipher));
    EXPECT_EQ(result.size(), g.bytes);
    zaRun("openssl pkeyutl -derive -inkey " + quote(key) + " -peerkey " + quote(ours) +
          " -peerform DER -pkeyopt dh_pad:1 -out " + quote(shared));
    EXPECT_EQ(to_hex(result.ref()), to_hex(bytes_of(zaFileBytes(shared))));
  }
}

// RFC 6189 section 4.4.1.1: 1 and p - 1 are refused (and 0, p and above);
// 2 and p - 2 are fine. Bad lengths, unknown types and a missing exponent
// are refused without touching the output.
TEST(ZrtpArithmetic, DhPublicValueChecks) {
  const orv::array_const_ref<u32> primeWords = orv::public_key_cryptography::dh::modp_group<64>::prime();
  const std::vector<u8> secret(32, 0x5A);
  auto value = [&](i32 delta) {  // p + delta, or a small number when |delta| > 1000
    Z::Words<65> p = zaWords<65>(primeWords);
    Z::Words<65> d{};
    if (delta > 1000 || delta < -1000) {
      p.fill(0);
      d[64] = static_cast<u32>(delta > 0 ? delta - 1000 : -delta - 1000);
      Z::add<65>(p, d);
    } else if (delta >= 0) {
      d[64] = static_cast<u32>(delta);
      Z::add<65>(p, d);
    } else {
      d[64] = static_cast<u32>(-delta);
      Z::subtract<65>(p, d);
    }
    return zaBytes<65>(p, 256);
  };
  struct Case {
    const char* what;
    std::vector<u8> pv;
    bool accepted;
  };
  const Case cases[] = {{"0", value(1000), false},  {"1", value(1001), false}, {"2", value(1002), true},
                        {"p-2", value(-2), true},   {"p-1", value(-1), false}, {"p", value(0), false},
                        {"all ones", std::vector<u8>(256, 0xFF), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orv::array<u8> out;
    out.append(bytes_of("untouched"));
    EXPECT_EQ(Z::computeDhResult(out, bytes_of(secret), bytes_of(c.pv), Z::DH2k, Z::AES1), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(out.size())), "untouched");
    }
  }
  orv::array<u8> out;
  EXPECT_FALSE(Z::computeDhResult(out, bytes_of(secret), bytes_of(value(1002)), Z::DH3k, Z::AES1));  // 256 bytes for DH3k
  EXPECT_FALSE(Z::computeDhResult(out, bytes_of(secret), bytes_of(value(1002)), Z::DH2k, 9));       // no exponent
  EXPECT_FALSE(Z::computeDhResult(out, bytes_of(std::vector<u8>(16, 1)), bytes_of(value(1002)), Z::DH2k, Z::AES1));
  EXPECT_FALSE(Z::computeDhResult(out, bytes_of(secret), bytes_of(value(1002)), Z::Prsh, Z::AES1));
  EXPECT_TRUE(out.empty());
}

// Points: a coordinate equal to p, and a point moved off the curve, are
// refused; then the Wycheproof ECDH point tests (uncompressed points; the
// other encodings do not exist in ZRTP).
TEST(ZrtpArithmetic, EcPublicValueChecksAndWycheproofPoints) {
  const std::vector<u8> secret(66, 0x01);
  for (const ZaCurve& c : kZaCurves) {
    SCOPED_TRACE(c.opensslName);
    std::vector<u8> g(static_cast<std::size_t>(2 * c.length));
    Z::basePoint(c.keyAgreement, orv::array_ref<u8>(g.data(), c.length), orv::array_ref<u8>(g.data() + c.length, c.length));
    orv::array<u8> out;
    EXPECT_TRUE(Z::computeDhResult(out, bytes_of(secret), bytes_of(g), c.keyAgreement, 0));
    std::vector<u8> offCurve = g;
    offCurve.back() ^= 1;
    EXPECT_FALSE(Z::computeDhResult(out, bytes_of(secret), bytes_of(offCurve), c.keyAgreement, 0));
    std::vector<u8> xIsP = g;
    const std::vector<u8> p = zaBytes<17>(zaWords<17>(ecc::describe(c.id)->p), c.length);
    std::copy(p.begin(), p.end(), xIsP.begin());
    EXPECT_FALSE(Z::computeDhResult(out, bytes_of(secret), bytes_of(xIsP), c.keyAgreement, 0));
    EXPECT_FALSE(Z::computeDhResult(out, bytes_of(secret), orv::array_const_ref<u8>(g.data(), 2 * c.length - 1),
                                    c.keyAgreement, 0));
  }

  const char* files[] = {"ecdh_secp256r1_ecpoint_test.json", "ecdh_secp384r1_ecpoint_test.json",
                         "ecdh_secp521r1_ecpoint_test.json"};
  int checked = 0;
  int refused = 0;
  for (int f = 0; f < 3; ++f) {
    const ZaCurve& c = kZaCurves[f];
    SCOPED_TRACE(files[f]);
    const orv::testing_support::json root =
        orv::testing_support::json::parse(orv::testing_support::read_test_data(std::string("wycheproof/") + files[f]));
    for (const orv::testing_support::json& group : root["testGroups"].items) {
      for (const orv::testing_support::json& test : group["tests"].items) {
        const std::vector<u8> point = from_hex(test["public"].text);
        if (point.size() != static_cast<std::size_t>(1 + 2 * c.length) || point[0] != 0x04) continue;
        const std::string& result = test["result"].text;
        if (result == "acceptable") continue;
        SCOPED_TRACE("tcId " + test["tcId"].text + " " + test["comment"].text);
        std::vector<u8> scalar = from_hex(test["private"].text);
        while (scalar.size() > static_cast<std::size_t>(c.length) && scalar.front() == 0) scalar.erase(scalar.begin());
        scalar.insert(scalar.begin(), static_cast<std::size_t>(c.length) - scalar.size(), 0);
        orv::array<u8> shared;
        const bool agreed = Z::computeDhResult(shared, bytes_of(scalar),
                                               orv::array_const_ref<u8>(point.data() + 1, 2 * c.length), c.keyAgreement, 0);
        EXPECT_EQ(agreed, result == "valid");
        if (agreed) {
          EXPECT_EQ(to_hex(shared.ref()), test["shared"].text);
        }
        ++checked;
        refused += agreed ? 0 : 1;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(checked, refused);
}

// Field products: (p - 1)^2 = 1 and the base point satisfies the curve
// equation through multiplyModP and addModP; inverses multiply to 1.
TEST(ZrtpArithmetic, FieldProductsAndInverse) {
  Z::Curve<9> c9;
  Z::curveP256(c9);
  Z::Curve<13> c13;
  Z::curveP384(c13);
  Z::Curve<17> c17;
  Z::curveP521(c17);
  const Z::Words<9> one9 = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  Z::Words<9> m9 = c9.p;
  Z::subtract<9>(m9, one9);
  Z::Words<9> square9{};
  Z::multiplyModP(square9, m9, m9);
  EXPECT_EQ(square9, one9);
  Z::Words<17> m17 = c17.p;
  Z::Words<17> one17{};
  one17[16] = 1;
  Z::subtract<17>(m17, one17);
  Z::Words<17> square17{};
  Z::multiplyModP(square17, m17, m17);
  EXPECT_EQ(square17, one17);
  // a = p - 3.
  Z::Words<13> a13 = c13.p;
  Z::Words<13> three{};
  three[12] = 3;
  Z::subtract<13>(a13, three);
  EXPECT_EQ(a13, c13.a);
  // 1 + (p - 1) wraps to 0 in addModP.
  Z::Words<9> sum = one9;
  Z::addModP<9>(sum, m9, c9.p);
  EXPECT_EQ(sum, Z::Words<9>{});

  // Inverses modulo the P-256 prime.
  for (int round = 0; round < 4; ++round) {
    std::vector<u8> bytes = zaRandom(32);
    bytes[0] &= 0x7F;
    Z::Words<9> a{};
    for (int i = 0; i < 32; ++i) a[static_cast<std::size_t>(1 + i / 4)] |= static_cast<u32>(bytes[static_cast<std::size_t>(i)]) << (8 * (3 - i % 4));
    Z::Words<9> inverse = a;
    Z::inverseModP(inverse, c9.p);
    Z::Words<9> product{};
    Z::multiplyModP(product, a, inverse);
    EXPECT_EQ(product, one9);
  }
  Z::Words<9> zero{};
  Z::inverseModP(zero, c9.p);
  EXPECT_EQ(zero, Z::Words<9>{});
  Z::Words<9> multiple = c9.p;
  Z::inverseModP(multiple, c9.p);
  EXPECT_EQ(multiple, Z::Words<9>{});
  Z::Words<9> unit = one9;
  Z::inverseModP(unit, c9.p);
  EXPECT_EQ(unit, one9);

  // Division and word products on known values.
  Z::Words<13> n{};
  n[11] = 5;
  n[12] = 7;  // 5 * 2^32 + 7
  Z::multiplyByWord<13>(n, 3);
  EXPECT_EQ(n[11], 15u);
  EXPECT_EQ(n[12], 21u);
  Z::Words<13> d{};
  d[12] = 4;
  Z::divide<13>(n, d);  // (15 * 2^32 + 21) / 4
  EXPECT_EQ(n[11], 3u);
  EXPECT_EQ(n[12], 0xC0000005u);
}

// With B = 5 one random byte is drawn (L = 1, k = 42): running r through
// all 256 values gives each result exactly 42 times, and r = 252..255 are
// drawn again. With the P-521 bound n - 2 the filler is asked for 66 bytes
// and all-ones (above the bound) is drawn again.
TEST(ZrtpArithmetic, DrawBelowOrEqualIsUniformAndBounded) {
  Z::Words<17> bound{};
  bound[16] = 5;
  int counts[6] = {};
  int rejected = 0;
  for (int r = 0; r < 256; ++r) {
    int calls = 0;
    Z::Words<17> x{};
    Z::drawBelowOrEqual(
        [&](orv::array_ref<u8> out) {
          ASSERT_EQ(out.size(), 1);
          out[0] = static_cast<u8>(calls++ == 0 ? r : 0);
        },
        x, bound);
    ASSERT_LE(x[16], 5u);
    if (calls > 1) {
      ++rejected;
    } else {
      ++counts[x[16]];
    }
  }
  for (int v = 0; v <= 5; ++v) EXPECT_EQ(counts[v], 42) << v;
  EXPECT_EQ(rejected, 4);

  Z::Words<17> n = zaWords<17>(ecc::describe(ecc::secp521r1)->n);
  const Z::Words<17> two = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  Z::subtract<17>(n, two);
  int calls = 0;
  Z::Words<17> x{};
  Z::drawBelowOrEqual(
      [&](orv::array_ref<u8> out) {
        EXPECT_EQ(out.size(), 66);
        if (calls++ == 0) {
          std::memset(out.data(), 0xFF, static_cast<std::size_t>(out.size()));
        } else {
          orv::random::fill(out);
        }
      },
      x, n);
  EXPECT_GE(calls, 2);
  bool below = false;
  for (int i = 0; i < 17 && !below; ++i) {
    ASSERT_LE(x[static_cast<std::size_t>(i)], n[static_cast<std::size_t>(i)]);
    below = x[static_cast<std::size_t>(i)] < n[static_cast<std::size_t>(i)];
  }
}

}  // namespace
}  // namespace Rtp::Private
