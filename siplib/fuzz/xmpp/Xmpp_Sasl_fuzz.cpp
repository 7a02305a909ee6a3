// Fuzz target of the SASL DIGEST-MD5 challenge reader. The input is a
// challenge's decoded text. Properties checked beside survival: the
// directives read back the same from the list written of them (where no
// value holds a quote or backslash); and the mechanism's response to the
// challenge, when it gives one, is a directive list that repeats the
// challenge's realm and nonce, and a success that carries no proof is never
// accepted.
#include <cstddef>
#include <cstdint>

#include "Xmpp_Sasl.h"
#include "orv_base64.h"
#include "orv_fuzz_check.h"

namespace {

constexpr const char* kNames[Xmpp::DigestDirectives::Count] = {
    "realm", "nonce", "qop", "stale", "maxbuf", "charset", "algorithm", "cipher", "rspauth"};

bool isPlain(orv::string_const_ref value) {
  for (const char c : value) {
    if (c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::string_const_ref text(reinterpret_cast<const char*>(data), static_cast<orv::i32>(size));
  Xmpp::DigestDirectives read;
  read.parse(text);
  orv::string written;
  bool plain = true;
  for (orv::u32 i = 0; i < Xmpp::DigestDirectives::Count; ++i) {
    ORV_FUZZ_CHECK(read.values[i].size() <= text.size());
    if (!read.named[i]) continue;
    plain = plain && isPlain(read.values[i]);
    written.append(",").append(kNames[i]).append("=\"").append(read.values[i].ref()).append("\"");
  }
  if (plain) {
    Xmpp::DigestDirectives again;
    again.parse(written);
    for (orv::u32 i = 0; i < Xmpp::DigestDirectives::Count; ++i) {
      ORV_FUZZ_CHECK(again.named[i] == read.named[i]);
      ORV_FUZZ_CHECK(again.values[i] == read.values[i]);
    }
  }

  const Xmpp::SaslCredentials credentials{"alice", "example.com", "wonderland", "xmpp.example.com:5222"};
  Xmpp::SaslDigestMd5 mechanism(credentials);
  orv::string encoded;
  orv::base64::encode_append(encoded, orv::bytes_of(text));
  const orv::xml::tree challenge(orv::stable_string("challenge"), orv::stable_string(encoded.ref()));
  orv::xml::tree response;
  if (mechanism.respond(response, challenge)) {
    orv::string answer;
    ORV_FUZZ_CHECK(orv::base64::decode_append(answer, response.data.ref()) == response.data.size());
    Xmpp::DigestDirectives echoed;
    echoed.parse(answer);
    if (isPlain(read.values[Xmpp::DigestDirectives::Realm]) && isPlain(read.values[Xmpp::DigestDirectives::Nonce])) {
      ORV_FUZZ_CHECK(echoed.values[Xmpp::DigestDirectives::Realm] == read.values[Xmpp::DigestDirectives::Realm]);
      ORV_FUZZ_CHECK(echoed.values[Xmpp::DigestDirectives::Nonce] == read.values[Xmpp::DigestDirectives::Nonce]);
    }
  }
  ORV_FUZZ_CHECK(!mechanism.success(orv::xml::tree(orv::stable_string("success"))));
  return 0;
}
