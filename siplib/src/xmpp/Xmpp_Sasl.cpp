#include "Xmpp_Sasl.h"

#include <utility>

#include "orv_base64.h"
#include "orv_constant_time.h"
#include "orv_format.h"
#include "orv_hash_md5.h"
#include "orv_net_address.h"
#include "orv_random_fortuna.h"

namespace Xmpp {

namespace {

// Indexed by DigestDirectives::Name.
constexpr orv::string_const_ref kDirectiveNames[DigestDirectives::Count] = {
    "realm", "nonce", "qop", "stale", "maxbuf", "charset", "algorithm", "cipher", "rspauth"};

constexpr orv::i32 kClientNonceBytes = 64;

bool isSpaceOrTab(char c) noexcept {
  return c == ' ' || c == '\t';
}

void setText(orv::xml::tree& element, orv::string_const_ref text) {
  element.data = orv::stable_string(text);
}

// The decoded text of a SASL element (base64, white space skipped); empty
// when the text is not entirely base64.
orv::string decodedText(const orv::xml::tree& element) {
  orv::string decoded;
  const orv::string_const_ref text = element.data.ref();
  if (orv::base64::decode_append(decoded, text) != text.size()) decoded.resize(0);
  return decoded;
}

orv::string base64Of(orv::string_const_ref text) {
  orv::string out;
  orv::base64::encode_append(out, orv::bytes_of(text));
  return out;
}

orv::string hexMd5(orv::string_const_ref text) {
  orv::hash::md5::computer_optimized md5;
  md5.put(orv::bytes_of(text));
  orv::string out;
  orv::hex::encode_append(out, md5.finish().ref(), orv::hex::lower);
  return out;
}

// The qop list's entries, split at commas, spaces and tabs, hold "auth".
bool offersAuth(orv::string_const_ref list) noexcept {
  orv::i32 at = 0;
  while (at < list.size()) {
    while (at < list.size() && (list[at] == ',' || isSpaceOrTab(list[at]))) ++at;
    const orv::i32 start = at;
    while (at < list.size() && list[at] != ',' && !isSpaceOrTab(list[at])) ++at;
    if (list.sub(start, at - start) == orv::string_const_ref("auth")) return true;
  }
  return false;
}

}  // namespace

orv::string serverHost(orv::string_const_ref serverSetting) {
  return orv::network::address::parse(serverSetting, 0).host_text();
}

SaslMechanism::~SaslMechanism() = default;

bool SaslMechanism::success(const orv::xml::tree&) {
  return true;
}

// ---------------------------------------------------------------------------
// PLAIN

namespace {

orv::string plainMessage(const SaslCredentials& credentials) {
  orv::string message;
  message.append('\0', 1).append(credentials.userName.ref()).append('\0', 1).append(credentials.password.ref());
  return base64Of(message);
}

}  // namespace

void SaslPlain::auth(orv::xml::tree& element) {
  element.attributes["mechanism"].value = orv::stable_string("PLAIN");
  setText(element, plainMessage(m_credentials));
}

bool SaslPlain::respond(orv::xml::tree& response, const orv::xml::tree&) {
  setText(response, plainMessage(m_credentials));
  return true;
}

// ---------------------------------------------------------------------------
// DIGEST-MD5 directives

void DigestDirectives::parse(orv::string_const_ref text) {
  const orv::i32 length = text.size();
  orv::i32 at = 0;
  while (at < length && isSpaceOrTab(text[at])) ++at;
  while (at < length) {
    // The directive: up to the next comma outside double quotes.
    const orv::i32 start = at;
    bool quoted = false;
    for (; at < length; ++at) {
      const char c = text[at];
      if (c == '"') {
        if (!quoted) {
          quoted = true;
        } else if (text[at - 1] != '\\') {
          quoted = false;
        }
      } else if (c == ',' && !quoted) {
        break;
      }
    }
    const orv::string_const_ref directive = text.sub(start, at - start);
    orv::i32 equals = 0;
    while (equals < directive.size() && directive[equals] != '=') ++equals;
    const orv::string_const_ref name = orv::trim(directive.sub(0, equals));
    orv::string_const_ref value = orv::trim(directive.sub(equals + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value[value.size() - 1] == value[0]) {
      value = value.sub(1, value.size() - 2);
    }
    for (orv::u32 i = 0; i < Count; ++i) {
      if (!named[i] && orv::string::equals_nocase(name, kDirectiveNames[i])) {
        values[i].assign(value);
        named[i] = true;
        break;
      }
    }
    // The next directive: after the comma, past commas, spaces and tabs.
    while (at < length && (text[at] == ',' || isSpaceOrTab(text[at]))) ++at;
  }
}

// ---------------------------------------------------------------------------
// DIGEST-MD5

SaslDigestMd5::SaslDigestMd5(const SaslCredentials& credentials, RandomSource random)
    : m_credentials(credentials), m_random(std::move(random)) {}

SaslDigestMd5::~SaslDigestMd5() = default;

void SaslDigestMd5::auth(orv::xml::tree& element) {
  element.attributes["mechanism"].value = orv::stable_string("DIGEST-MD5");
}

orv::string SaslDigestMd5::digestResponse(const DigestInput& input, bool serverSide) {
  // A1 = MD5(user ":" realm ":" password) as 16 raw bytes, ":" nonce ":"
  // cnonce (RFC 2831 section 2.1.2.1; no authorization identity).
  orv::hash::md5::computer_optimized md5;
  constexpr orv::u8 kColon = ':';
  md5.put(orv::bytes_of(input.userName)).put(kColon).put(orv::bytes_of(input.realm)).put(kColon);
  md5.put(orv::bytes_of(input.password));
  const auto secret = md5.finish();
  md5.put(secret.ref()).put(kColon).put(orv::bytes_of(input.nonce)).put(kColon).put(orv::bytes_of(input.cnonce));
  orv::string ha1;
  orv::hex::encode_append(ha1, md5.finish().ref(), orv::hex::lower);
  // A2: "AUTHENTICATE:" digest-uri for the client, ":" digest-uri for the
  // server's rspauth (section 2.1.3).
  orv::string a2(serverSide ? orv::string_const_ref(":") : orv::string_const_ref("AUTHENTICATE:"));
  a2.append(input.digestUri);
  orv::string kd(ha1.ref());
  kd.append(":").append(input.nonce).append(":").append(input.nc).append(":").append(input.cnonce);
  kd.append(":auth:").append(hexMd5(a2).ref());
  return hexMd5(kd);
}

void SaslDigestMd5::take(const DigestDirectives& challenge) {
  for (orv::u32 i = 0; i < DigestDirectives::Count; ++i) {
    // rspauth answers one response: it never carries over to a later
    // challenge.
    if (challenge.named[i] || i == DigestDirectives::Rspauth) m_directives.values[i] = challenge.values[i];
  }
}

bool SaslDigestMd5::isServerProof(orv::string_const_ref rspauth) const noexcept {
  return !m_expectedRspauth.empty() &&
         orv::constant_time::equal(orv::bytes_of(rspauth), orv::bytes_of(m_expectedRspauth.ref()));
}

bool SaslDigestMd5::respond(orv::xml::tree& response, const orv::xml::tree& challenge) {
  DigestDirectives received;
  received.parse(decodedText(challenge));
  take(received);
  const orv::string& rspauth = m_directives.values[DigestDirectives::Rspauth];
  if (m_step > 1 && !rspauth.empty()) {
    // The server's proof for our last response; the exchange ends with an
    // empty response.
    if (!isServerProof(rspauth)) return false;
    m_verified = true;
    setText(response, orv::string_const_ref());
    return true;
  }

  orv::string& qop = m_directives.values[DigestDirectives::Qop];
  if (!qop.empty() && !offersAuth(qop)) return false;
  qop.assign("auth");

  orv::u8 random[kClientNonceBytes];
  if (m_random) {
    m_random(orv::array_ref<orv::u8>(random, kClientNonceBytes));
  } else {
    orv::random::fill(orv::array_ref<orv::u8>(random, kClientNonceBytes));
  }
  m_cnonce.resize(0);
  orv::hex::encode_append(m_cnonce, orv::array_const_ref<orv::u8>(random, kClientNonceBytes), orv::hex::upper);
  orv::hidden::wipe(random, sizeof random);

  orv::string nc;
  nc.append_format("%{08X}", m_step);
  ++m_step;
  orv::string digestUri("xmpp/");
  digestUri.append(m_credentials.server.empty() ? m_credentials.domain : serverHost(m_credentials.server));

  const orv::string& realm = m_directives.values[DigestDirectives::Realm];
  const orv::string& nonce = m_directives.values[DigestDirectives::Nonce];
  const DigestInput input{m_credentials.userName, realm, m_credentials.password, nonce, m_cnonce, nc, digestUri};
  m_expectedRspauth = digestResponse(input, true);
  m_verified = false;

  orv::string text("username=\"");
  text.append(m_credentials.userName.ref()).append("\",realm=\"").append(realm.ref());
  text.append("\",nonce=\"").append(nonce.ref()).append("\",cnonce=\"").append(m_cnonce.ref());
  text.append("\",nc=").append(nc.ref()).append(",qop=auth,digest-uri=\"").append(digestUri.ref());
  text.append("\",response=\"").append(digestResponse(input, false).ref()).append("\",charset=utf-8");
  setText(response, base64Of(text));
  return true;
}

bool SaslDigestMd5::success(const orv::xml::tree& element) {
  if (m_verified) return true;
  DigestDirectives data;
  data.parse(decodedText(element));
  return m_step > 1 && isServerProof(data.values[DigestDirectives::Rspauth]);
}

}  // namespace Xmpp
