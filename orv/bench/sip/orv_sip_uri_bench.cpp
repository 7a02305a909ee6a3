// SIP URI texts to parsed URIs.
// peers: libosip2 (osip_uri_parse into a fresh osip_uri_t, parameters and
// headers split, nothing unescaped) and sofia-sip (url_d over a copy of the
// text, decoding in place without allocating); ours builds the "Uri" tree
// with unescaped, interned values. The same eight URIs, one pass per
// iteration; items are URIs.
#include <benchmark/benchmark.h>
#include <osipparser2/osip_uri.h>
#include <sofia-sip/url.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "orv_sip_tree.h"
#include "orv_sip_uri.h"

namespace {

const std::vector<std::string>& uris() {
  static const std::vector<std::string> texts = {
      "sip:alice@atlanta.com",
      "sips:alice:secretword@atlanta.com;transport=tcp",
      "sip:+1-212-555-1212:1234@gateway.com;user=phone",
      "sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com",
      "sip:bob@192.0.2.4:5060;transport=udp;lr",
      "sips:carol@chicago.com?subject=project%20x&priority=urgent",
      "sip:proxy.example.com:5061;transport=tls;lr;maddr=10.1.2.3",
      "sip:1234567890@voip.example.net;user=phone;ob",
  };
  return texts;
}

void BM_OrvSipUriParse(benchmark::State& state) {
  const auto& texts = uris();
  orv::xml::tree last;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      orv::xml::tree uri;
      if (!orv::network::sip::parse_uri(uri, orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size())))) {
        state.SkipWithError("rejected");
        return;
      }
      benchmark::DoNotOptimize(uri);
      last = std::move(uri);
    }
  }
  if (!(last.attributes.get(orv::network::sip::names::host) == orv::string_const_ref("voip.example.net"))) {
    state.SkipWithError("wrong host");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_OrvSipUriParse);

void BM_Libosip2UriParse(benchmark::State& state) {
  const auto& texts = uris();
  std::string last_host;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      osip_uri_t* uri = nullptr;
      osip_uri_init(&uri);
      if (osip_uri_parse(uri, text.c_str()) != 0) {
        osip_uri_free(uri);
        state.SkipWithError("rejected");
        return;
      }
      benchmark::DoNotOptimize(uri);
      if (&text == &texts.back() && last_host.empty()) last_host = uri->host;
      osip_uri_free(uri);
    }
  }
  if (last_host != "voip.example.net") state.SkipWithError("wrong host");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_Libosip2UriParse);

void BM_SofiaSipUrlD(benchmark::State& state) {
  const auto& texts = uris();
  char buffer[256];
  std::string last_host;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      std::memcpy(buffer, text.c_str(), text.size() + 1);
      url_t url;
      if (url_d(&url, buffer) < 0) {
        state.SkipWithError("rejected");
        return;
      }
      benchmark::DoNotOptimize(url);
      if (&text == &texts.back() && last_host.empty()) last_host = url.url_host;
    }
  }
  if (last_host != "voip.example.net") state.SkipWithError("wrong host");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_SofiaSipUrlD);

}  // namespace
