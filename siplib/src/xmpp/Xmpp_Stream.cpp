#include "Xmpp_Stream.h"

#include <utility>

#include "Xmpp_Namespaces.h"
#include "orv_base64.h"
#include "orv_incident.h"
#include "orv_location.h"
#include "orv_net_connection2.h"
#include "orv_sdp_redact.h"
#include "orv_xml_writer.h"

namespace Xmpp {

namespace {

bool isSaslSecretCarrier(orv::string_const_ref resolvedName) noexcept {
  return resolvedName == orv::string_const_ref("xmpp-sasl:auth") ||
         resolvedName == orv::string_const_ref("xmpp-sasl:response") ||
         resolvedName == orv::string_const_ref("xmpp-sasl:challenge") ||
         resolvedName == orv::string_const_ref("xmpp-sasl:success");
}

// Hides secrets in `shown` (a stanza as it is on the wire) by the names of
// `resolved` (the same stanza resolved: the same shape, other names): the
// text of SASL messages (credentials and the server's challenges), and the
// key-salt of every RFC 4568 key parameter of a Jingle RTP crypto element.
void maskSecrets(orv::xml::tree& shown, const orv::xml::tree& resolved) {
  if (isSaslSecretCarrier(resolved.name.ref())) shown.data = orv::stable_string();
  if (resolved.name.ref() == orv::string_const_ref("rtp:crypto")) {
    const orv::i32 at = shown.attributes.find_index("key-params");
    if (at != shown.attributes.size()) {
      orv::small_string_map::entry& pair = shown.attributes.pair(at);
      pair.value = orv::stable_string(orv::sdp::redacted(pair.value.ref()));
    }
  }
  const orv::i32 children = shown.children.size() < resolved.children.size() ? shown.children.size()
                                                                                : resolved.children.size();
  for (orv::i32 i = 0; i < children; ++i) maskSecrets(*shown.children[i], *resolved.children[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Xmpp::Stream::Xml

orv::string_const_ref Stream::Xml::failureText(Failure failure) noexcept {
  switch (failure) {
    case Failure::None:
      return "None";
    case Failure::Malformed:
      return "Malformed XML";
    case Failure::RestrictedXml:
      return "Restricted XML";
    case Failure::StanzaTooLarge:
      return "Stanza too large";
    case Failure::NestedTooDeeply:
      return "Stanza nested too deeply";
  }
  return "None";
}

Stream::Xml::Xml() : m_parser(orv::make_auto<orv::xml::parser>(*this)) {
  m_parser->refuse_restricted_markup(true);
}

Stream::Xml::~Xml() {
  dropQueue();
}

bool Stream::Xml::feed(orv::array_const_ref<orv::u8> bytes) {
  if (m_parser->failed()) return false;
  if (m_parser->feed(bytes.data(), bytes.size())) return true;
  if (m_failure == Failure::None) {
    m_failure = m_parser->refused_restricted_markup() ? Failure::RestrictedXml : Failure::Malformed;
  }
  return false;
}

void Stream::Xml::restart() {
  m_parser = orv::make_auto<orv::xml::parser>(*this);
  m_parser->refuse_restricted_markup(true);
  reset();
  dropQueue();
  m_rootSeen = false;
  m_failure = Failure::None;
}

void Stream::Xml::reset() {
  m_builder.reset();
  m_rootName.resize(0);
  m_depth = 0;
  m_stanzaBytes = 0;
}

void Stream::Xml::take(orv::xml::tree& stanza) {
  ORV_ASSERT(hasStanza());
  orv::xml::tree* const oldest = m_ring[static_cast<orv::i32>(m_read & static_cast<orv::u32>(m_ring.size() - 1))];
  ++m_read;
  stanza = std::move(*oldest);
  delete oldest;
}

bool Stream::Xml::count(orv::i32 bytes) noexcept {
  m_stanzaBytes += bytes;
  if (m_stanzaBytes <= kMaxStanzaBytes) return true;
  m_failure = Failure::StanzaTooLarge;
  return false;
}

bool Stream::Xml::start_element(orv::string_const_ref name) {
  if (m_depth == 0) {
    // The stream's root: only its name is kept, to match its end tag.
    if (m_rootSeen) return false;
    m_rootSeen = true;
    m_rootName.assign(name);
    m_depth = 1;
    return true;
  }
  if (m_depth == 1) m_stanzaBytes = 0;
  if (m_depth > kMaxStanzaDepth) {
    m_failure = Failure::NestedTooDeeply;
    return false;
  }
  if (!count(name.size())) return false;
  ++m_depth;
  return m_builder.start_element(name);
}

bool Stream::Xml::attribute(orv::string_const_ref name, orv::string_const_ref value) {
  if (m_depth == 0) return false;
  if (m_depth == 1) return true;  // the root's attributes are not kept
  return count(name.size() + value.size()) && m_builder.attribute(name, value);
}

bool Stream::Xml::character(orv::u8 byte) {
  return characters(&byte, 1) == 1;
}

orv::i32 Stream::Xml::characters(const orv::u8* bytes, orv::i32 count) {
  if (m_depth == 0) return 0;
  if (m_depth == 1) return count;  // the root's text is not kept
  if (!this->count(count)) return 0;
  return m_builder.characters(bytes, count);
}

bool Stream::Xml::end_element_named(orv::string_const_ref name) {
  if (m_depth == 0) return false;
  if (m_depth == 1) return name == m_rootName.ref() && end_element();
  return closed(m_builder.end_element_named(name));
}

bool Stream::Xml::end_element() {
  if (m_depth == 0) return false;
  if (m_depth == 1) {
    m_depth = 0;
    return true;
  }
  return closed(m_builder.end_element());
}

bool Stream::Xml::closed(bool accepted) {
  if (!accepted) return false;
  --m_depth;
  if (m_depth == 1) push(m_builder.take_root());
  return true;
}

void Stream::Xml::push(orv::auto_ptr<orv::xml::tree>&& stanza) {
  const orv::u32 capacity = static_cast<orv::u32>(m_ring.size());
  if (m_written - m_read == capacity) {
    // Full (or never used): the waiting stanzas move, in order, to the
    // front of a ring twice the size.
    const orv::u32 grown = capacity == 0 ? 16 : capacity * 2;
    orv::array<orv::xml::tree*> bigger;
    bigger.resize(static_cast<orv::i32>(grown));
    for (orv::u32 i = 0; i < capacity; ++i) {
      bigger[static_cast<orv::i32>(i)] = m_ring[static_cast<orv::i32>((m_read + i) & (capacity - 1))];
    }
    m_ring = std::move(bigger);
    m_read = 0;
    m_written = capacity;
  }
  m_ring[static_cast<orv::i32>(m_written & static_cast<orv::u32>(m_ring.size() - 1))] = stanza.release();
  ++m_written;
}

void Stream::Xml::dropQueue() noexcept {
  const orv::u32 mask = static_cast<orv::u32>(m_ring.size()) - 1;
  for (; m_read != m_written; ++m_read) delete m_ring[static_cast<orv::i32>(m_read & mask)];
  m_read = 0;
  m_written = 0;
}

// ---------------------------------------------------------------------------
// Xmpp::Stream

Stream::Stream(orv::network::connection2& connection, orv::string_const_ref logChannel)
    : m_connection(connection),
      m_logChannel(logChannel),
      m_xml(orv::make_auto<Xml>()),
      m_stanzaNotifier(connection.dispatcher()),
      m_endedNotifier(connection.dispatcher()),
      m_readTarget(orv::make_shared<Stream*>(this)) {}

Stream::~Stream() {
  *m_readTarget = nullptr;
}

bool Stream::hasStanza() const noexcept {
  return m_xml->hasStanza();
}

orv::u32 Stream::queued() const noexcept {
  return m_xml->queued();
}

bool Stream::isRootSeen() const noexcept {
  return m_xml->isRootSeen();
}

void Stream::armRead() {
  m_connection.notify_can_read([target = m_readTarget](int tag) {
    if (*target != nullptr) (*target)->onReadable(tag);
  });
}

void Stream::startReading() {
  if (!m_ended && !m_paused) armRead();
}

void Stream::onReadable(int) {
  if (m_ended) return;
  orv::u8 buffer[kReadBytes];
  const orv::i32 got = m_connection.read(orv::array_ref<orv::u8>(buffer, kReadBytes));
  if (got <= 0) {
    armRead();
    return;
  }
  const bool accepted = m_xml->feed(orv::array_const_ref<orv::u8>(buffer, got));
  if (!accepted) {
    m_ended = true;
    logReadFailure();
  } else if (m_xml->isRootClosed()) {
    m_ended = true;
  } else if (m_xml->queued() >= kPauseQueued) {
    m_paused = true;
    if (auto log = orv::incident::debug(ORV_HERE, m_logChannel)) {
      log.append_message("Xmpp::Stream::onReadable\nReading paused.").set_uint_attribute("Queued", m_xml->queued());
    }
  } else {
    armRead();
  }
  notifyOwner();
}

void Stream::logReadFailure() {
  if (auto log = orv::incident::debug(ORV_HERE, m_logChannel)) {
    log.append_message("Xmpp::Stream::onReadable\nThe received stream failed.")
        .set_attribute("Reason", Xml::failureText(m_xml->failure()));
  }
}

void Stream::notifyOwner() {
  if (m_xml->hasStanza()) {
    m_stanzaNotifier.post();
  } else {
    announceEnd();
  }
}

void Stream::announceEnd() {
  if (!m_ended || m_endAnnounced || m_xml->hasStanza() || !m_endedNotifier.has_pending()) return;
  m_endAnnounced = true;
  m_endedNotifier.post();
}

void Stream::read(orv::xml::tree& stanza) {
  m_xml->take(stanza);
  if (auto log = orv::incident::debug(ORV_HERE, m_logChannel)) {
    orv::xml::tree shown(stanza);
    resolveNames(stanza);
    maskSecrets(shown, stanza);
    log.append_message("Xmpp::Stream::read\n").append_message(orv::xml::to_pretty_string(shown, 2, 0));
  } else {
    resolveNames(stanza);
  }
  if (m_paused && m_xml->queued() <= kResumeQueued) {
    m_paused = false;
    armRead();
  }
  announceEnd();
}

void Stream::write(orv::string_const_ref text) {
  if (m_closed) return;
  if (auto log = orv::incident::debug(ORV_HERE, m_logChannel)) {
    log.append_message("Xmpp::Stream::write\n").append_message(text);
  }
  (void)m_connection.write(orv::bytes_of(text));
}

void Stream::writeStanza(const orv::xml::tree& stanza) {
  if (m_closed) return;
  orv::xml::tree wire(stanza);
  orv::xml::tree::to_default_namespaces(wire);
  const orv::string text = orv::xml::to_pretty_string(wire, 2, 0);
  if (auto log = orv::incident::debug(ORV_HERE, m_logChannel)) {
    orv::xml::tree resolved(wire);
    resolveNames(resolved);
    maskSecrets(wire, resolved);
    log.append_message("Xmpp::Stream::write\n").append_message(orv::xml::to_pretty_string(wire, 2, 0));
  }
  (void)m_connection.write(orv::bytes_of(text));
}

void Stream::writeHeader(orv::string_const_ref host) {
  orv::string header("<stream:stream to=\"");
  orv::xml::append_escaped(header, host);
  header.append("\" xml:lang=\"en\" version=\"1.0\" xmlns:stream=\"")
      .append(uriOf(Namespace::Stream))
      .append("\" xmlns=\"")
      .append(uriOf(Namespace::JabberClient))
      .append("\">\n");
  write(header);
}

void Stream::close() {
  write("</stream:stream>\n");
  m_closed = true;
}

void Stream::setStanzaMessage(orv::auto_ptr<orv::message>&& message) {
  m_stanzaNotifier.set_pending(std::move(message));
  if (m_xml->hasStanza()) m_stanzaNotifier.post();
}

void Stream::setEndedMessage(orv::auto_ptr<orv::message>&& message) {
  m_endedNotifier.set_pending(std::move(message));
  announceEnd();
}

void Stream::reset() {
  // A read callback already handed to the connection (pending or posted)
  // now reaches nobody.
  *m_readTarget = nullptr;
  m_readTarget = orv::make_shared<Stream*>(this);
  m_stanzaNotifier.cancel();
  m_endedNotifier.cancel();
  m_closed = false;
  m_ended = false;
  m_endAnnounced = false;
  m_paused = false;
  m_xml->restart();
}

}  // namespace Xmpp
