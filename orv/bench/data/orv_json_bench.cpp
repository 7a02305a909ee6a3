// JSON text to values and back.
// peers: RapidJSON (Document::Parse with full-precision doubles, Writer),
// nlohmann-json (json::parse, dump) and simdjson (dom::parser::parse, parse
// only), all on the same generated document.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orv_json_text.h"

namespace {

// A web-service answer: 2000 records with integers, escaped and non-ASCII
// text, short doubles (written with six decimals), long doubles (written
// with their shortest digits), booleans, nulls, arrays and nested objects.
const std::string& document() {
  // Generated once on first use, so all the parsers get the same bytes and the generation is not
  // repeated per benchmark.
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < 2000; ++i) {
      // The comma goes before each record but the first, as JSON allows none after the last.
      if (i > 0) out += ",";
      const std::string n = std::to_string(i);
      out += "{\"id\":" + n + ",\"name\":\"user \\\"" + n + "\\\" caf\\u00e9 \xC3\xBC\",\"email\":\"user" + n +
             "@example.com\",\"score\":" + std::to_string(i * 1.25 + 0.5) + ",\"ratio\":";
      char ratio[32];
      // Seventeen significant digits identify any double exactly, so these numbers exercise the
      // slow, precise side of number parsing. The longest such output is about 24 characters,
      // which fits the buffer.
      std::snprintf(ratio, sizeof ratio, "%.17g", i / 7.0 + 0.001);
      out += ratio;
      // The std::string around the choice is needed: two plain character pointers cannot be joined
      // with +.
      out += ",\"active\":" + std::string(i % 2 == 0 ? "true" : "false") +
             ",\"tags\":[\"alpha\",\"beta\",\"gamma\"],\"address\":{\"street\":\"" + n +
             " Main Street\\nSuite 5\",\"zip\":\"12345\",\"geo\":[52.52,13.405]},\"note\":null}";
    }
    out += "]";
    return out;
  }();
  return text;
}

// Passes the length explicitly, as a signed 32-bit count, so the text must stay below 2 GiB.
orv::string_const_ref view(const std::string& text) {
  return orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size()));
}

void BM_OrvJsonParse(benchmark::State& state) {
  const std::string& text = document();
  {
    // The inner scope releases this checked value before timing starts.
    orv::json::object value;
    if (!orv::json::parse(value, view(text)) || value.as_array().size() != 2000) state.SkipWithError("wrong value");
  }
  for (auto _ : state) {
    // Declared inside the loop, so both building and destroying the value tree are timed.
    orv::json::object value;
    benchmark::DoNotOptimize(orv::json::parse(value, view(text)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OrvJsonParse);

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    rapidjson::Document value;
    // RapidJSON's default number parsing is faster but may be off in the last digits; the flag
    // asks for correctly rounded doubles, to keep the comparison fair.
    value.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
    benchmark::DoNotOptimize(value.HasParseError());
  }
  rapidjson::Document value;
  value.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str(), text.size());
  // The error test comes first because Size() may only be called on an array, which a failed parse
  // does not give.
  if (value.HasParseError() || value.Size() != 2000) state.SkipWithError("wrong value");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonParse);

void BM_NlohmannJsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // Throws on malformed text by default, so there is no error result to test.
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value.size());
  }
  if (nlohmann::json::parse(text).size() != 2000) state.SkipWithError("wrong value");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannJsonParse);

void BM_SimdjsonParse(benchmark::State& state) {
  // simdjson may read a little past the end of its input, so the text is copied once, before
  // timing, into a buffer with the padding it needs.
  const simdjson::padded_string text(document());
  // Reused by every iteration, so its buffers are allocated once and not per parse, unlike the
  // values in the other parse benchmarks. Its elements live in the parser and are valid only until
  // the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element value;
    benchmark::DoNotOptimize(parser.parse(text).get(value));
  }
  simdjson::dom::array records;
  // get returns an error code, where nonzero means failure, so records is read only after a
  // successful parse.
  if (parser.parse(text).get_array().get(records) || records.size() != 2000) state.SkipWithError("wrong value");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonParse);

void BM_OrvJsonPrint(benchmark::State& state) {
  orv::json::object value;
  if (!orv::json::parse(value, view(document()))) state.SkipWithError("parse failed");
  size_t bytes = 0;
  for (auto _ : state) {
    const orv::string text = orv::json::format(value);
    bytes += static_cast<size_t>(text.size());
    benchmark::DoNotOptimize(text.data());
  }
  orv::json::object again;
  // Checks a round trip by comparing texts: what is printed must parse, and printing the result
  // must give the same text again.
  if (!orv::json::parse(again, orv::json::format(value).ref()) ||
      !(orv::json::format(again) == orv::json::format(value))) {
    state.SkipWithError("printed text reads back differently");
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OrvJsonPrint);

void BM_RapidJsonPrint(benchmark::State& state) {
  rapidjson::Document value;
  value.Parse<rapidjson::kParseFullPrecisionFlag>(document().c_str(), document().size());
  size_t bytes = 0;
  for (auto _ : state) {
    // A new buffer per iteration, so its growth is part of the printing time.
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    bytes += text.GetSize();
    benchmark::DoNotOptimize(text.GetString());
  }
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  value.Accept(writer);
  rapidjson::Document again;
  again.Parse<rapidjson::kParseFullPrecisionFlag>(text.GetString(), text.GetSize());
  // Compares the parsed values, not the texts, so a double printed with too few digits would show
  // up here.
  if (again != value) state.SkipWithError("printed text reads back differently");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RapidJsonPrint);

void BM_NlohmannJsonPrint(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(document());
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = value.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Parses the dump again and compares values, which also confirms that each double survives
  // printing.
  if (nlohmann::json::parse(value.dump()) != value) state.SkipWithError("printed text reads back differently");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannJsonPrint);

}  // namespace
