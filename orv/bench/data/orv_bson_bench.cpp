// BSON documents of JSON values.
// peer: libbson. Encoding: libbson appends the same value (walked from the
// JSON value) into a bson_t and must give the same bytes. Decoding: libbson
// validates and iterates every element (it builds no values; ours builds
// JSON values).
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstring>
#include <string>

#include "orv_bson.h"
#include "orv_json.h"

namespace {

// A contact cache: 2000 contacts with names, numbers, flags, a score, a
// time stamp beyond 32 bits and a nested address.
const orv::json::object& cache() {
  // Built once on first use and then shared, so that all four benchmarks work on the same value.
  static const orv::json::object value = [] {
    orv::json::object root;
    root["version"].as_int64() = 3;
    orv::json::array& contacts = root["contacts"].as_array();
    // The references taken below point into their parents. Each nested one (phones, address) is
    // finished with before the contact gains its next member, and the contact before the next one
    // is appended, so growth of a parent cannot leave a reference in use dangling. Keep that order
    // when adding members.
    for (int i = 0; i < 2000; ++i) {
      orv::json::object& c = contacts.emplace_back();
      const std::string n = std::to_string(i);
      c["id"].set_string(orv::string_const_ref(n.data(), static_cast<orv::i32>(n.size())));
      c["name"].set_string("Contact Name caf\xC3\xA9");
      c["favorite"].as_bool() = i % 3 == 0;
      c["score"].as_double() = i * 0.75;
      // Above INT32_MAX (2147483647), so this takes the 64-bit integer form, while version and zip
      // fit the 32-bit one; the document covers both.
      c["updated"].as_int64() = 1700000000000LL + i;
      orv::json::array& phones = c["phones"].as_array();
      phones.emplace_back().set_string("+49 30 1234567");
      phones.emplace_back().set_string("+1 555 0100");
      orv::json::object& address = c["address"];
      address["city"].set_string("Berlin");
      address["zip"].as_int64() = 10115;
      // Not a leftover: naming the member creates it, and without an assignment it stays null. It
      // is the eighth member of the contact, which the element count in BM_LibbsonDecode relies
      // on.
      c["note"];
    }
    return root;
  }();
  return value;
}

// Appends one value under the given key and calls itself for the elements of arrays and objects.
// The type is tested first, so the pointer that each case dereferences is of the matching kind.
void append_libbson(bson_t* out, const char* key, int key_length, const orv::json::object& value) {
  switch (value.type()) {
    case orv::json::kind::null:
      bson_append_null(out, key, key_length);
      break;
    case orv::json::kind::string: {
      const orv::string& text = *value.string_or_null();
      bson_append_utf8(out, key, key_length, text.data(), text.size());
      break;
    }
    case orv::json::kind::boolean:
      bson_append_bool(out, key, key_length, value.to_bool());
      break;
    case orv::json::kind::integer: {
      const int64_t number = value.to_int64();
      // Takes the narrowest type that holds the number: 10115 becomes an int32, 1700000000000 an
      // int64. The byte comparison in BM_OrvBsonEncode passes only if both encoders choose the
      // same width.
      if (number >= INT32_MIN && number <= INT32_MAX) {
        bson_append_int32(out, key, key_length, static_cast<int32_t>(number));
      } else {
        bson_append_int64(out, key, key_length, number);
      }
      break;
    }
    case orv::json::kind::floating:
      bson_append_double(out, key, key_length, value.to_double());
      break;
    case orv::json::kind::array: {
      bson_t child;
      // The child is written inside the parent's buffer, so the parent must take no other append
      // until the matching end call, which completes the child's length.
      bson_append_array_begin(out, key, key_length, &child);
      const orv::json::array& items = *value.array_or_null();
      for (orv::i32 i = 0; i < items.size(); ++i) {
        // BSON stores an array as a document whose keys are the decimal indexes "0", "1" and so
        // on. For small numbers libbson points index at a constant string and leaves the buffer
        // unused, so the key must be read through index.
        char buffer[16];
        const char* index = nullptr;
        const size_t length = bson_uint32_to_string(static_cast<uint32_t>(i), &index, buffer, sizeof buffer);
        append_libbson(&child, index, static_cast<int>(length), items[i]);
      }
      bson_append_array_end(out, &child);
      break;
    }
    case orv::json::kind::object: {
      bson_t child;
      bson_append_document_begin(out, key, key_length, &child);
      for (const orv::json::member& m : *value.dict_or_null()) {
        append_libbson(&child, m.key.data(), m.key.size(), m.value);
      }
      bson_append_document_end(out, &child);
      break;
    }
  }
}

// The top-level value must be an object: a BSON document has no key of its own, so its members go
// straight into out.
void encode_libbson(bson_t* out, const orv::json::object& value) {
  for (const orv::json::member& m : *value.dict_or_null()) append_libbson(out, m.key.data(), m.key.size(), m.value);
}

void BM_OrvBsonEncode(benchmark::State& state) {
  const orv::json::object& value = cache();
  // Sums the output of all iterations, since the size is known only after encoding.
  size_t bytes = 0;
  for (auto _ : state) {
    orv::array<orv::u8> out;
    benchmark::DoNotOptimize(orv::bson::encode(out, value));
    bytes += static_cast<size_t>(out.size());
  }
  // The comparison with libbson is made once, after the loop, so it costs no measured time.
  orv::array<orv::u8> ours;
  bson_t* theirs = bson_new();
  encode_libbson(theirs, value);
  // The lengths are compared before the bytes, so memcmp never reads past the shorter buffer.
  if (!orv::bson::encode(ours, value) || static_cast<uint32_t>(ours.size()) != theirs->len ||
      std::memcmp(ours.data(), bson_get_data(theirs), theirs->len) != 0) {
    state.SkipWithError("bytes differ from libbson's");
  }
  // Reached after a mismatch too, since reporting the error does not return.
  bson_destroy(theirs);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OrvBsonEncode);

void BM_LibbsonEncode(benchmark::State& state) {
  const orv::json::object& value = cache();
  size_t bytes = 0;
  for (auto _ : state) {
    // Allocating and freeing the document is timed, to match the fresh array per iteration in
    // BM_OrvBsonEncode.
    bson_t* out = bson_new();
    encode_libbson(out, value);
    bytes += out->len;
    benchmark::DoNotOptimize(bson_get_data(out));
    bson_destroy(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LibbsonEncode);

void BM_OrvBsonDecode(benchmark::State& state) {
  orv::array<orv::u8> bytes;
  // After this error the timed loop runs zero times, although the code after it still executes.
  if (!orv::bson::encode(bytes, cache())) state.SkipWithError("encode failed");
  for (auto _ : state) {
    orv::json::object value;
    benchmark::DoNotOptimize(orv::bson::parse(bytes.ref(), value));
  }
  orv::json::object value;
  if (!orv::bson::parse(bytes.ref(), value) || value["contacts"].as_array().size() != 2000) {
    state.SkipWithError("wrong value");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<size_t>(bytes.size())));
}
BENCHMARK(BM_OrvBsonDecode);

// Visits every element, reading each value once; returns the element count.
long visit(bson_iter_t* it) {
  long count = 0;
  while (bson_iter_next(it)) {
    ++count;
    if (BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) {
      bson_iter_t child;
      if (bson_iter_recurse(it, &child)) count += visit(&child);
    } else if (BSON_ITER_HOLDS_UTF8(it)) {
      uint32_t length = 0;
      benchmark::DoNotOptimize(bson_iter_utf8(it, &length));
    } else if (BSON_ITER_HOLDS_DOUBLE(it)) {
      benchmark::DoNotOptimize(bson_iter_double(it));
    } else if (BSON_ITER_HOLDS_INT32(it) || BSON_ITER_HOLDS_INT64(it)) {
      // Widens an int32 to 64 bits, so one call serves both integer types.
      benchmark::DoNotOptimize(bson_iter_as_int64(it));
    } else if (BSON_ITER_HOLDS_BOOL(it)) {
      benchmark::DoNotOptimize(bson_iter_bool(it));
    }
  }
  return count;
}

void BM_LibbsonDecode(benchmark::State& state) {
  orv::array<orv::u8> bytes;
  // The input comes from our own encoder, so both decoders read identical bytes.
  if (!orv::bson::encode(bytes, cache())) state.SkipWithError("encode failed");
  long elements = 0;
  for (auto _ : state) {
    // Only a view over bytes: nothing is copied, so there is nothing to destroy, but bytes must
    // outlive it.
    bson_t document;
    bson_iter_t it;
    if (bson_init_static(&document, bytes.data(), static_cast<size_t>(bytes.size())) &&
        bson_validate(&document, BSON_VALIDATE_NONE, nullptr) && bson_iter_init(&it, &document)) {
      // Stays 0 if no pass gets this far, which then fails the check against 2 + 26000 = 26002.
      elements = visit(&it);
    }
  }
  // version, contacts, and per contact: itself, 8 members, 2 phones, 2 address members.
  if (elements != 2 + 2000 * 13) state.SkipWithError("wrong element count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<size_t>(bytes.size())));
}
BENCHMARK(BM_LibbsonDecode);

}  // namespace
