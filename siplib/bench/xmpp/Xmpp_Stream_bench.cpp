// Benchmarks of the XMPP stream's read path (hot path of every stanza the
// server sends), on one stanza mix: a roster of about 1 MB, a burst of
// presences with capabilities, chat messages with receipt requests and
// Jingle session-initiates with RTP payloads, crypto and ICE candidates.
//
// peer: libexpat 2.5 (the same bytes in the same 512-byte reads, building
//   the same resolved trees from its callbacks: names through the same prefix
//   table, the same trimmed texts and re-declared prefixes);
// peer: libstrophe 0.12 (xmpp_stanza_new_from_string and
//   xmpp_stanza_to_text on each stanza: read and written back).
// Each benchmark checks its result once (the trees equal the expat-built
// ones; every stanza written back), so a fast wrong answer cannot win.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <strophe.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Xmpp_Namespaces.h"
#include "Xmpp_Stream.h"
#include "orv_array.h"
#include "orv_xml_tree.h"

namespace {

constexpr int kReadBytes = Xmpp::Stream::kReadBytes;

struct StanzaMix {
  std::string header;
  std::vector<std::string> stanzas;
  std::string bytes;  // header and stanzas, as the server sends them
};

const StanzaMix& stanzaMix() {
  static const StanzaMix mix = [] {
    StanzaMix made;
    made.header =
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "id='c2s-8251' from='example.com' version='1.0' xml:lang='en'>";
    std::string roster = "<iq type='result' id='7' to='alice@example.com/desk'><query xmlns='jabber:iq:roster' ver='v4711'>";
    for (int i = 0; roster.size() < 1000000; ++i) {
      roster += "\n  <item jid='contact" + std::to_string(i) + "@example" + std::to_string(i % 50) +
                ".com' name='Contact " + std::to_string(i) + " &amp; family' subscription='both'><group>Group " +
                std::to_string(i % 200) + "</group></item>";
    }
    roster += "</query></iq>";
    made.stanzas.push_back(roster);
    for (int i = 0; i < 2000; ++i) {
      const std::string n = std::to_string(i);
      if (i % 2 == 0) {
        made.stanzas.push_back("<presence from='contact" + n + "@example.com/res" + std::to_string(i % 3) +
                               "' to='alice@example.com/desk'><show>away</show><status>Out to lunch, back at " + n +
                               "</status><priority>5</priority><c xmlns='http://jabber.org/protocol/caps' "
                               "hash='sha-1' node='http://example.com/caps' ver='QgayPKawpkPSDYmwT/WM94uAlu0='/>"
                               "</presence>");
      } else if (i % 20 != 19) {
        made.stanzas.push_back("<message type='chat' id='m" + n + "' from='contact" + n +
                               "@example.com/desk' to='alice@example.com/desk'><body>Message number " + n +
                               " with some text &lt;and&gt; an entity &#x263A;</body><request "
                               "xmlns='urn:xmpp:receipts'/></message>");
      } else {
        made.stanzas.push_back(
            "<iq type='set' id='j" + n + "' from='contact" + n +
            "@example.com/desk' to='alice@example.com/desk'><jingle xmlns='urn:xmpp:jingle:1' "
            "action='session-initiate' initiator='contact" + n + "@example.com/desk' sid='sid" + n +
            "'><content creator='initiator' name='audio'><description xmlns='urn:xmpp:jingle:apps:rtp:1' "
            "media='audio'><payload-type id='9' name='G722' clockrate='8000'/><payload-type id='0' name='PCMU' "
            "clockrate='8000'/><payload-type id='101' name='telephone-event' clockrate='8000'><parameter "
            "name='events' value='0-15'/></payload-type><encryption required='1'><crypto tag='1' "
            "crypto-suite='AES_CM_128_HMAC_SHA1_80' "
            "key-params='inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32'/></encryption></description>"
            "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='8hhy' pwd='asd88fgpdd777uzjYhagZg'>"
            "<candidate component='1' foundation='1' generation='0' id='el0747fg11' ip='192.0.2.10' "
            "network='1' port='8998' priority='2130706431' protocol='udp' type='host'/><candidate component='1' "
            "foundation='2' generation='0' id='y3s2b30v3r' ip='198.51.100.7' network='1' port='45664' "
            "priority='1694498815' protocol='udp' rel-addr='192.0.2.10' rel-port='8998' type='srflx'/>"
            "</transport></content></jingle></iq>");
      }
    }
    made.bytes = made.header;
    for (const std::string& stanza : made.stanzas) made.bytes += stanza;
    return made;
  }();
  return mix;
}

// Ours: the stream's reader over 512-byte reads, each stanza taken as it
// completes and resolved.
void readWithStream(const std::string& bytes, orv::array<orv::xml::tree>* keep, bool writeBack,
                    std::size_t* writtenBytes) {
  Xmpp::Stream::Xml reader;
  const auto* data = reinterpret_cast<const orv::u8*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  orv::xml::tree stanza;
  for (int at = 0; at < size; at += kReadBytes) {
    const int piece = size - at < kReadBytes ? size - at : kReadBytes;
    if (!reader.feed(orv::array_const_ref<orv::u8>(data + at, piece))) std::abort();
    while (reader.hasStanza()) {
      reader.take(stanza);
      Xmpp::resolveNames(stanza);
      if (writeBack) *writtenBytes += static_cast<std::size_t>(Xmpp::stanzaText(stanza).size());
      if (keep != nullptr) keep->push_back(std::move(stanza));
    }
  }
}

// The peer: expat with namespace processing, building the same trees. Names
// in a table namespace take the table's prefix, names in another namespace
// the URI; the root's own namespaces are not in scope inside a stanza (its
// default "jabber:client" leaves names plain, its "stream" prefix stays), and
// declarations of table namespaces come back as "xmlns:" prefix attributes
// after the element's other attributes.
class ExpatBuilder {
 public:
  ExpatBuilder() : m_parser(XML_ParserCreateNS(nullptr, ' ')) {
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &ExpatBuilder::onStart, &ExpatBuilder::onEnd);
    XML_SetCharacterDataHandler(m_parser, &ExpatBuilder::onText);
    XML_SetStartNamespaceDeclHandler(m_parser, &ExpatBuilder::onDeclaration);
  }
  ~ExpatBuilder() { XML_ParserFree(m_parser); }

  void feed(const char* bytes, int count) {
    if (XML_Parse(m_parser, bytes, count, XML_FALSE) != XML_STATUS_OK) std::abort();
  }
  orv::array<orv::xml::tree> stanzas;

 private:
  static orv::stable_string resolved(const char* name) {
    const char* space = name;
    while (*space != 0 && *space != ' ') ++space;
    if (*space == 0) return orv::stable_string(name);
    const orv::string_const_ref uri(name, static_cast<orv::i32>(space - name));
    const orv::string_const_ref local(space + 1);
    if (uri == orv::string_const_ref("jabber:client")) return orv::stable_string(local);
    const orv::string* prefix = Xmpp::prefixTable().find(uri);
    orv::string text(prefix != nullptr ? prefix->ref() : uri);
    text.append(":").append(local);
    return orv::stable_string(std::move(text));
  }
  static void onDeclaration(void* self, const XML_Char*, const XML_Char* uri) {
    static_cast<ExpatBuilder*>(self)->m_declared.push_back(uri == nullptr ? "" : uri);
  }
  static void onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* builder = static_cast<ExpatBuilder*>(self);
    if (builder->m_depth++ == 0) {
      builder->m_declared.clear();
      return;
    }
    auto* node = new orv::xml::tree(resolved(name));
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) node->attributes[resolved(a[0]).ref()].value = a[1];
    for (const std::string& uri : builder->m_declared) {
      const orv::string* prefix = Xmpp::prefixTable().find(orv::string_const_ref(uri.c_str()));
      if (prefix == nullptr) continue;
      orv::string key("xmlns:");
      key.append(prefix->ref());
      node->attributes[key.ref()].value = orv::stable_string(uri.c_str());
    }
    builder->m_declared.clear();
    builder->m_open.push_back(node);
    builder->m_text.emplace_back();
  }
  static void onText(void* self, const XML_Char* text, int length) {
    auto* builder = static_cast<ExpatBuilder*>(self);
    if (!builder->m_open.empty()) builder->m_text.back().append(text, static_cast<std::size_t>(length));
  }
  static void onEnd(void* self, const XML_Char*) {
    auto* builder = static_cast<ExpatBuilder*>(self);
    if (--builder->m_depth == 0) return;
    orv::xml::tree* node = builder->m_open.back();
    builder->m_open.pop_back();
    const std::string& text = builder->m_text.back();
    node->data = orv::trim(orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size())));
    builder->m_text.pop_back();
    if (builder->m_open.empty()) {
      builder->stanzas.push_back(std::move(*node));
      delete node;
    } else {
      builder->m_open.back()->children.push_back(orv::auto_ptr<orv::xml::tree>(node));
    }
  }

  XML_Parser m_parser;
  int m_depth = 0;
  std::vector<orv::xml::tree*> m_open;
  std::vector<std::string> m_text;
  std::vector<std::string> m_declared;
};

void readWithExpat(const std::string& bytes, orv::array<orv::xml::tree>& out) {
  ExpatBuilder builder;
  for (std::size_t at = 0; at < bytes.size(); at += kReadBytes) {
    const std::size_t piece = bytes.size() - at < kReadBytes ? bytes.size() - at : kReadBytes;
    builder.feed(bytes.data() + at, static_cast<int>(piece));
    // Stanzas are handed on as they complete, as the stream does.
    for (orv::xml::tree& stanza : builder.stanzas) out.push_back(std::move(stanza));
    builder.stanzas.clear();
  }
}

void checkSameTrees() {
  static const bool checked = [] {
    orv::array<orv::xml::tree> ours;
    orv::array<orv::xml::tree> theirs;
    readWithStream(stanzaMix().bytes, &ours, false, nullptr);
    readWithExpat(stanzaMix().bytes, theirs);
    if (ours.size() != static_cast<orv::i32>(stanzaMix().stanzas.size()) || ours.size() != theirs.size()) {
      std::fprintf(stderr, "stanza counts differ: %d, %d\n", ours.size(), theirs.size());
      std::abort();
    }
    for (orv::i32 i = 0; i < ours.size(); ++i) {
      if (!(ours[i] == theirs[i])) {
        std::fprintf(stderr, "stanza %d differs\n", i);
        std::abort();
      }
    }
    return true;
  }();
  (void)checked;
}

void XmppStreamReadResolved(benchmark::State& state) {
  checkSameTrees();
  const std::string& bytes = stanzaMix().bytes;
  for (auto _ : state) {
    orv::array<orv::xml::tree> kept;
    readWithStream(bytes, &kept, false, nullptr);
    benchmark::DoNotOptimize(kept.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(XmppStreamReadResolved)->Unit(benchmark::kMillisecond);

void XmppStreamReadResolvedExpat(benchmark::State& state) {
  checkSameTrees();
  const std::string& bytes = stanzaMix().bytes;
  for (auto _ : state) {
    orv::array<orv::xml::tree> kept;
    readWithExpat(bytes, kept);
    benchmark::DoNotOptimize(kept.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(XmppStreamReadResolvedExpat)->Unit(benchmark::kMillisecond);

void XmppStreamReadWriteBack(benchmark::State& state) {
  const std::string& bytes = stanzaMix().bytes;
  std::size_t written = 0;
  readWithStream(bytes, nullptr, true, &written);
  if (written < stanzaMix().bytes.size() / 2) std::abort();
  for (auto _ : state) {
    std::size_t total = 0;
    readWithStream(bytes, nullptr, true, &total);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(XmppStreamReadWriteBack)->Unit(benchmark::kMillisecond);

void XmppStreamReadWriteBackStrophe(benchmark::State& state) {
  xmpp_initialize();
  xmpp_ctx_t* context = xmpp_ctx_new(nullptr, nullptr);
  const StanzaMix& mix = stanzaMix();
  const auto roundTrip = [context, &mix] {
    std::size_t total = 0;
    for (const std::string& text : mix.stanzas) {
      xmpp_stanza_t* stanza = xmpp_stanza_new_from_string(context, text.c_str());
      if (stanza == nullptr) std::abort();
      char* out = nullptr;
      std::size_t length = 0;
      if (xmpp_stanza_to_text(stanza, &out, &length) != XMPP_EOK) std::abort();
      total += length;
      xmpp_free(context, out);
      xmpp_stanza_release(stanza);
    }
    return total;
  };
  if (roundTrip() < mix.bytes.size() / 2) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(roundTrip());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mix.bytes.size()));
  xmpp_ctx_free(context);
  xmpp_shutdown();
}
BENCHMARK(XmppStreamReadWriteBackStrophe)->Unit(benchmark::kMillisecond);

}  // namespace
