// Xmpp_Sasl.h: the SASL mechanisms of XMPP stream negotiation (RFC 6120
// section 6): `Xmpp::SaslMechanism` and its two implementations,
// `Xmpp::SaslPlain` (RFC 4616) and `Xmpp::SaslDigestMd5` (RFC 2831 with the
// digest-uri service "xmpp"). The session chooses a mechanism from the
// server's offer, lets it fill the `auth` element, hands it each `challenge`
// for a `response` and asks it whether a `success` completes the exchange.
//
// DIGEST-MD5 authenticates both ways: `success` is accepted only after the
// server proved it knows the password with the right `rspauth` (RFC 2831
// section 2.1.3), in a second challenge or in the success data (RFC 6120
// section 6.3.10); the comparison takes constant time. The quality of
// protection is always "auth": no security layer follows the exchange, so
// "auth-int" would promise integrity nobody provides (RFC 2831 section
// 2.1.2.1); a server offering only "auth-int" (or other values) is refused.
// The digest-uri names the server's host without a port ("xmpp/" host, RFC
// 2831 section 2.1.2), the host of the server setting when there is one,
// else the account's domain. The client nonce comes from the secure
// generator.
//
// Owns: the mechanism's state; the credentials are borrowed and must outlive
//   the mechanism.
// Thread: loop-bound (the logic thread).
// Errors: a mechanism that cannot go on answers false; nothing is thrown for
//   bad input.
#pragma once

#include "orv_array_ref.h"
#include "orv_callback.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Xmpp {

// What the mechanisms read of the account's XMPP settings.
struct SaslCredentials {
  orv::string userName;
  orv::string domain;
  orv::string password;
  // The server setting: a host, optionally ":" and a port; may be empty.
  orv::string server;
};

class SaslMechanism : orv::noncopyable {
 public:
  virtual ~SaslMechanism();
  // Sets the `auth` element's "mechanism" attribute and, where the mechanism
  // has one, its text (the initial response, base64).
  virtual void auth(orv::xml::tree& element) = 0;
  // Fills the `response` element for a received `challenge`; false when the
  // mechanism cannot go on (the session then aborts).
  [[nodiscard]] virtual bool respond(orv::xml::tree& response, const orv::xml::tree& challenge) = 0;
  // Whether a received `success` completes the exchange; true by default.
  [[nodiscard]] virtual bool success(const orv::xml::tree& element);
};

class SaslPlain final : public SaslMechanism {
 public:
  explicit SaslPlain(const SaslCredentials& credentials) : m_credentials(credentials) {}
  // "PLAIN" with the message: NUL, user name, NUL, password (no
  // authorization identity), base64.
  void auth(orv::xml::tree& element) override;
  // The same message, whatever the challenge says.
  bool respond(orv::xml::tree& response, const orv::xml::tree& challenge) override;

 private:
  const SaslCredentials& m_credentials;
};

// The directives of a DIGEST-MD5 challenge (RFC 2831 section 2.1.1) and of
// the server's rspauth (section 2.1.3): only the names this client reads.
struct DigestDirectives {
  enum Name : orv::u32 { Realm, Nonce, Qop, Stale, Maxbuf, Charset, Algorithm, Cipher, Rspauth, Count };
  orv::string values[Count];
  // Which of them the text named.
  bool named[Count] = {};

  // Reads a directive list: name "=" value pairs separated by commas
  // outside double quotes (a backslash keeps a quote inside), names matched
  // ignoring ASCII case, names and values trimmed of white space, a value
  // in matching double or single quotes loses them (backslashes stay). The
  // first occurrence of a name counts; others and unknown names are
  // ignored.
  void parse(orv::string_const_ref text);
};

class SaslDigestMd5 final : public SaslMechanism {
 public:
  // The client nonce's random bytes; the secure generator when empty.
  using RandomSource = orv::callback<void(orv::array_ref<orv::u8>)>;

  explicit SaslDigestMd5(const SaslCredentials& credentials, RandomSource random = {});
  ~SaslDigestMd5() override;

  // "DIGEST-MD5" and no text.
  void auth(orv::xml::tree& element) override;
  // The digest response to a challenge, or (after a response) the check of
  // the server's rspauth with an empty response.
  bool respond(orv::xml::tree& response, const orv::xml::tree& challenge) override;
  // True once the server's rspauth was verified, here from the success data
  // or before from a challenge.
  bool success(const orv::xml::tree& element) override;

  // The response value of RFC 2831 section 2.1.2.1 (32 lower-case hex
  // digits) for qop "auth"; with `serverSide` the rspauth value the server
  // answers with (section 2.1.3).
  struct DigestInput {
    orv::string_const_ref userName;
    orv::string_const_ref realm;
    orv::string_const_ref password;
    orv::string_const_ref nonce;
    orv::string_const_ref cnonce;
    orv::string_const_ref nc;
    orv::string_const_ref digestUri;
  };
  static orv::string digestResponse(const DigestInput& input, bool serverSide);

 private:
  // Takes the directives of the last challenge.
  void take(const DigestDirectives& challenge);
  // Whether `rspauth` is the value expected for our last response.
  bool isServerProof(orv::string_const_ref rspauth) const noexcept;

  const SaslCredentials& m_credentials;
  RandomSource m_random;
  // The directives of the challenges so far; a later challenge replaces
  // what it names.
  DigestDirectives m_directives;
  orv::string m_cnonce;
  // The nonce count of the next response, from 1.
  orv::u32 m_step = 1;
  // The rspauth the server must answer our last response with.
  orv::string m_expectedRspauth;
  bool m_verified = false;
};

// The host of a server setting ("host", "host:port", "[v6]:port"), without
// the port.
orv::string serverHost(orv::string_const_ref serverSetting);

}  // namespace Xmpp
