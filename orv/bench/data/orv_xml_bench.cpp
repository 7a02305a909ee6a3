// XML text to trees, parser events and printing.
// peers: pugixml (xml_document::load_buffer, save) and libxml2
// (xmlReadMemory) build trees; expat (XML_Parse with element and
// character handlers) against the observer pass; the same generated document.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>

#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "orv_xml_tree.h"
#include "orv_xml_writer.h"

namespace {

// A resource list of 2000 entries with namespace prefixes, attributes,
// entities, character references and CDATA sections.
const std::string& document() {
  static const std::string text = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rl:resource-lists xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:cp=\"urn:example:contact\">\n"
        " <rl:list name=\"buddies\">\n";
    for (int i = 0; i < 2000; ++i) {
      const std::string n = std::to_string(i);
      out += "  <rl:entry uri=\"sip:user" + n + "@example.com;transport=tls\" cp:id=\"" + n +
             "\">\n"
             "   <rl:display-name>User " +
             n +
             " &amp; Friends caf&#xE9;</rl:display-name>\n"
             "   <cp:note><![CDATA[note <b>" +
             n +
             "</b>]]></cp:note>\n"
             "   <cp:phone type=\"work\">+49 30 " +
             n + "</cp:phone>\n  </rl:entry>\n";
    }
    out += " </rl:list>\n</rl:resource-lists>\n";
    return out;
  }();
  return text;
}

// glibc gives freed memory back to the system when the top of its heap
// passes a threshold that it moves by what was freed before; a tree builder
// that allocates from malloc (pugixml's pages, libxml2's nodes) then pays a
// page fault per page on every parse or none, depending on which benchmarks
// ran earlier in the process. Fixed thresholds keep the heap in place, so
// the peers are measured at their best and the same in every run.
void steady_heap() {
  static const bool once = [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    return true;
  }();
  (void)once;
}

orv::string_const_ref view(const std::string& text) {
  return orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size()));
}

void BM_OrvXmlParse(benchmark::State& state) {
  steady_heap();
  const std::string& text = document();
  for (auto _ : state) {
    orv::xml::tree root;
    benchmark::DoNotOptimize(orv::xml::parse(root, view(text)));
  }
  orv::xml::tree root;
  if (!orv::xml::parse(root, view(text)) || root.child("rl:list").children.size() != 2000) {
    state.SkipWithError("wrong tree");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OrvXmlParse);

void BM_PugixmlParse(benchmark::State& state) {
  steady_heap();
  const std::string& text = document();
  for (auto _ : state) {
    pugi::xml_document root;
    benchmark::DoNotOptimize(root.load_buffer(text.data(), text.size()).status);
  }
  pugi::xml_document root;
  root.load_buffer(text.data(), text.size());
  const pugi::xml_node list = root.child("rl:resource-lists").child("rl:list");
  if (std::distance(list.begin(), list.end()) != 2000) state.SkipWithError("wrong tree");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PugixmlParse);

void BM_LibXml2Parse(benchmark::State& state) {
  steady_heap();
  const std::string& text = document();
  for (auto _ : state) {
    xmlDocPtr root = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(root);
    xmlFreeDoc(root);
  }
  xmlDocPtr root = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (root == nullptr || xmlChildElementCount(xmlFirstElementChild(xmlDocGetRootElement(root))) != 2000) {
    state.SkipWithError("wrong tree");
  }
  xmlFreeDoc(root);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibXml2Parse);

// Counts events and character bytes, as a streaming client would see them.
class counting_observer final : public orv::xml::observer {
 public:
  bool start_element(orv::string_const_ref) override { return ++elements, true; }
  bool end_element() override { return true; }
  bool end_element_named(orv::string_const_ref) override { return true; }
  bool attribute(orv::string_const_ref, orv::string_const_ref) override { return ++attributes, true; }
  bool character(orv::u8) override { return ++characters, true; }
  void reset() override {}

  long elements = 0;
  long attributes = 0;
  long characters = 0;
};

void BM_OrvXmlEvents(benchmark::State& state) {
  const std::string& text = document();
  long elements = 0;
  for (auto _ : state) {
    counting_observer events;
    orv::xml::parser machine(events);
    benchmark::DoNotOptimize(machine.feed(view(text)));
    elements = events.elements;
  }
  if (elements != 2 + 4 * 2000) state.SkipWithError("wrong event count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OrvXmlEvents);

void BM_ExpatEvents(benchmark::State& state) {
  struct counts {
    long elements = 0;
    long attributes = 0;
    long characters = 0;
  };
  const std::string& text = document();
  long elements = 0;
  for (auto _ : state) {
    counts seen;
    XML_Parser machine = XML_ParserCreate(nullptr);
    XML_SetUserData(machine, &seen);
    XML_SetElementHandler(
        machine,
        [](void* data, const XML_Char*, const XML_Char** attributes) {
          counts& c = *static_cast<counts*>(data);
          ++c.elements;
          for (; *attributes != nullptr; attributes += 2) ++c.attributes;
        },
        [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(
        machine, [](void* data, const XML_Char*, int length) { static_cast<counts*>(data)->characters += length; });
    benchmark::DoNotOptimize(XML_Parse(machine, text.data(), static_cast<int>(text.size()), 1));
    XML_ParserFree(machine);
    elements = seen.elements;
  }
  if (elements != 2 + 4 * 2000) state.SkipWithError("wrong event count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExpatEvents);

void BM_OrvXmlPrintPretty(benchmark::State& state) {
  orv::xml::tree root;
  if (!orv::xml::parse(root, view(document()))) state.SkipWithError("parse failed");
  size_t bytes = 0;
  for (auto _ : state) {
    const orv::string text = orv::xml::to_string(root, "pretty");
    bytes += static_cast<size_t>(text.size());
    benchmark::DoNotOptimize(text.data());
  }
  orv::xml::tree again;
  if (!orv::xml::parse(again, orv::xml::to_string(root, "pretty").ref()) || !(again == root)) {
    state.SkipWithError("printed text reads back differently");
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OrvXmlPrintPretty);

void BM_PugixmlPrintPretty(benchmark::State& state) {
  pugi::xml_document root;
  root.load_buffer(document().data(), document().size());
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream text;
    root.save(text, "  ", pugi::format_default | pugi::format_no_declaration);
    bytes += text.str().size();
    benchmark::DoNotOptimize(text);
  }
  std::ostringstream text;
  root.save(text, "  ", pugi::format_default | pugi::format_no_declaration);
  if (text.str().find("caf\xC3\xA9") == std::string::npos) state.SkipWithError("wrong text");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PugixmlPrintPretty);

}  // namespace
