// The presence intake's hot paths, each beside the bare parse of the same
// bytes by our XML reader (the floor: the intake parses them too) and by
// libxml2 (xmlReadMemory).
// peer: libxml2 parse; reference: orv::xml::parse.
// - An RLMI NOTIFY (RFC 4662) of 200 PIDF parts for watched entities:
//   split, each part parsed, read into the PIDF model and swapped into its
//   entity with a callback; the bare parses take the 201 XML parts.
// - A resource-lists document of 2000 entries merged into a stored one of
//   2000: the same document again, and one with 100 display names changed,
//   100 entries gone and 100 new, with the callbacks of each (the
//   iterations alternate between it and the one it changes, so every merge
//   has the same work).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "Presence.h"
#include "orv_message_loop.h"

namespace {

orv::string_const_ref viewOf(const std::string& text) {
  return orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size()));
}

orv::mime::content_type contentTypeOf(const char* text) {
  orv::mime::content_type type;
  (void)type.parse(text);
  return type;
}

std::string pidfOf(int i) {
  const std::string n = std::to_string(i);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
         "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:user" + n + "@example.com\">\n"
         " <tuple id=\"t" + n + "\"><status><basic>open</basic></status>"
         "<contact priority=\"0.8\">sip:user" + n + "@192.0.2.1:5060</contact>"
         "<timestamp>2024-05-01T10:00:00.000Z</timestamp></tuple>\n"
         " <dm:person id=\"p" + n + "\"><rpid:activities><rpid:on-the-phone/></rpid:activities>"
         "<dm:note>In a call</dm:note></dm:person>\n"
         "</presence>\n";
}

struct Notification {
  std::string type;
  std::string body;
  std::vector<std::string> xmlParts;
};

const Notification& rlmiNotification() {
  static const Notification notification = [] {
    Notification out;
    const std::string boundary = "50UBfW7LSCVLtggUPe5z";
    std::string rlmi = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" "
                       "uri=\"sip:friends@example.com\" version=\"7\" fullState=\"true\">\n";
    for (int i = 0; i < 200; ++i) {
      const std::string n = std::to_string(i);
      rlmi += " <resource uri=\"sip:user" + n + "@example.com\"><instance id=\"i" + n +
              "\" state=\"active\" cid=\"c" + n + "@example.com\"/></resource>\n";
    }
    rlmi += "</list>\n";
    out.xmlParts.push_back(rlmi);
    out.body = "--" + boundary + "\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <root@example.com>\r\n"
               "Content-Type: application/rlmi+xml;charset=\"UTF-8\"\r\n\r\n" + rlmi;
    for (int i = 0; i < 200; ++i) {
      const std::string pidf = pidfOf(i);
      out.xmlParts.push_back(pidf);
      out.body += "\r\n--" + boundary + "\r\nContent-Transfer-Encoding: binary\r\nContent-ID: <c" +
                  std::to_string(i) + "@example.com>\r\nContent-Type: application/pidf+xml;charset=\"UTF-8\"\r\n\r\n" +
                  pidf;
    }
    out.body += "\r\n--" + boundary + "--\r\n";
    out.type = "multipart/related;type=\"application/rlmi+xml\";start=\"<root@example.com>\";boundary=\"" +
               boundary + "\"";
    return out;
  }();
  return notification;
}

// 2000 entries; `changed` renames 100, drops 100 and adds 100.
std::string resourceLists(bool changed) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">\n <list name=\"buddies\">\n"
                    "  <display-name>Buddies</display-name>\n";
  for (int i = 0; i < 2000; ++i) {
    const int id = changed && i % 20 == 1 ? i + 100000 : i;
    const std::string n = std::to_string(id);
    const bool renamed = changed && i % 20 == 2;
    out += "  <entry uri=\"sip:user" + n + "@example.com\"><display-name>User " + n + (renamed ? " (work)" : "") +
           "</display-name></entry>\n";
  }
  out += " </list>\n</resource-lists>\n";
  return out;
}

const std::string& listsDocument(bool changed) {
  static const std::string plain = resourceLists(false);
  static const std::string other = resourceLists(true);
  return changed ? other : plain;
}

// An observer that binds every callback the intake makes, as the storage
// and the presence packages do.
struct CountingObserver {
  Presence::Observer observer;
  long calls = 0;
  explicit CountingObserver(Presence& presence) {
    observer.entityPresenceChanged = [this](const orv::string&) { ++calls; };
    observer.watchedUriAdded = [this](const orv::string&, const orv::string&) { ++calls; };
    observer.watchedUriRemoved = [this](const orv::string&, const orv::string&) { ++calls; };
    observer.listEntryCreated = [this](const Presence::ListEntry::Path&) { ++calls; };
    observer.listEntryWillChange = [this](const Presence::ListEntry::Path&) { ++calls; };
    observer.listEntryChanged = [this](const Presence::ListEntry::Path&) { ++calls; };
    observer.listEntryDeleted = [this](const Presence::ListEntry::Path&) { ++calls; };
    observer.attach(&presence);
  }
};

void BM_PresenceRlmiNotify200(benchmark::State& state) {
  const Notification& notification = rlmiNotification();
  orv::message_loop loop;
  Presence presence("norvatel");
  CountingObserver counting(presence);
  std::string lists = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"friends\">";
  for (int i = 0; i < 200; ++i) lists += "<entry uri=\"sip:user" + std::to_string(i) + "@example.com\"/>";
  lists += "</list></resource-lists>";
  presence.processDocument("acc", contentTypeOf("application/resource-lists+xml"), viewOf(lists));
  const orv::mime::content_type type = contentTypeOf(notification.type.c_str());
  counting.calls = 0;
  for (auto _ : state) presence.processDocument("acc", type, viewOf(notification.body));
  if (counting.calls != 200 * static_cast<long>(state.iterations()) ||
      presence.findEntity("sip:user199@example.com")->presence->persons.size() != 1) {
    state.SkipWithError("wrong result");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * notification.body.size()));
}
BENCHMARK(BM_PresenceRlmiNotify200);

void BM_PresenceRlmiNotify200OrvXmlParse(benchmark::State& state) {
  const Notification& notification = rlmiNotification();
  for (auto _ : state) {
    for (const std::string& part : notification.xmlParts) {
      orv::xml::tree root;
      benchmark::DoNotOptimize(orv::xml::parse(root, viewOf(part)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * notification.body.size()));
}
BENCHMARK(BM_PresenceRlmiNotify200OrvXmlParse);

void BM_PresenceRlmiNotify200Libxml2Parse(benchmark::State& state) {
  const Notification& notification = rlmiNotification();
  for (auto _ : state) {
    for (const std::string& part : notification.xmlParts) {
      xmlDocPtr doc = xmlReadMemory(part.data(), static_cast<int>(part.size()), "part.xml", nullptr, XML_PARSE_NONET);
      benchmark::DoNotOptimize(doc);
      xmlFreeDoc(doc);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * notification.body.size()));
}
BENCHMARK(BM_PresenceRlmiNotify200Libxml2Parse);

// The merge of a document that changes nothing (a periodic fetch from the
// XCAP server), and of one that changes 300 of 2000 entries.
void presenceMerge2000(benchmark::State& state, bool changes) {
  orv::message_loop loop;
  Presence presence("norvatel");
  CountingObserver counting(presence);
  const orv::mime::content_type type = contentTypeOf("application/resource-lists+xml");
  presence.processDocument("acc", type, viewOf(listsDocument(false)));
  bool changed = changes;
  counting.calls = 0;
  for (auto _ : state) {
    presence.processDocument("acc", type, viewOf(listsDocument(changed)));
    if (changes) changed = !changed;
  }
  // Each merge with changes: 100 renames (2 callbacks), 100 deletions with
  // their removals, 100 creations with their additions.
  if (counting.calls != (changes ? 600 : 0) * static_cast<long>(state.iterations()) || !presence.invariantsHold()) {
    state.SkipWithError("wrong result");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listsDocument(false).size()));
}
void BM_PresenceMerge2000Unchanged(benchmark::State& state) { presenceMerge2000(state, false); }
BENCHMARK(BM_PresenceMerge2000Unchanged);
void BM_PresenceMerge2000Changes300(benchmark::State& state) { presenceMerge2000(state, true); }
BENCHMARK(BM_PresenceMerge2000Changes300);

void BM_PresenceMerge2000OrvXmlParse(benchmark::State& state) {
  bool changed = true;
  for (auto _ : state) {
    orv::xml::tree root;
    benchmark::DoNotOptimize(orv::xml::parse(root, viewOf(listsDocument(changed))));
    changed = !changed;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listsDocument(false).size()));
}
BENCHMARK(BM_PresenceMerge2000OrvXmlParse);

void BM_PresenceMerge2000Libxml2Parse(benchmark::State& state) {
  bool changed = true;
  for (auto _ : state) {
    const std::string& text = listsDocument(changed);
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "lists.xml", nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
    changed = !changed;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listsDocument(false).size()));
}
BENCHMARK(BM_PresenceMerge2000Libxml2Parse);

}  // namespace
