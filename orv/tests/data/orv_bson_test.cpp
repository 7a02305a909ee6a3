#include "orv_bson.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "orv_filesystem2_platform.h"
#include "orv_json_text.h"
#include "orv_path.h"
#include "orv_test_files.h"
#include "orv_test_documents.h"
#include "orv_test_support.h"
#include "orv_word_access.h"

namespace orv {
namespace {

using testing_support::file_content;
using testing_support::from_hex;
using testing_support::path_of;
using testing_support::put_file;
using testing_support::std_text;
using testing_support::to_hex;

json::object value_of(const char* json_text) {
  json::object value;
  EXPECT_TRUE(json::parse(value, json_text)) << json_text;
  return value;
}

using testing_support::compact;

std::string encoded_hex(const json::object& value) {
  array<u8> out;
  EXPECT_TRUE(bson::encode(out, value));
  return to_hex(out.ref());
}

array_const_ref<u8> bytes_of(const std::string& bytes) {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(bytes.data()), static_cast<i32>(bytes.size()));
}

TEST(Bson, EncodesDocuments) {
  struct Case {
    const char* json;
    const char* hex;
  };
  const Case cases[] = {
      {"{}", "0500000000"},
      {"{\"a\":1}",
       "0c00000010610001000000"
       "00"},
      {"{\"a\":2147483648}",
       "1000000012610000000080"
       "0000000000"},
      {"{\"a\":-2147483648}",
       "0c00000010610000000080"
       "00"},
      {"{\"s\":\"ab\"}", "0f0000000273000300000061620000"},
      {"{\"l\":[\"x\",\"y\"]}",
       "1f000000046c0017000000023000020000007800023100020000007900"
       "0000"},
      {"{\"n\":null,\"t\":true,\"f\":false}",
       "10000000086600000a6e0008740001"
       "00"},
      {"{\"d\":1.5}",
       "10000000016400000000000000f83f"
       "00"},
      {"{\"o\":{}}",
       "0d000000036f000500000000"
       "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encoded_hex(value_of(c.json)), c.hex);
  }
}

TEST(Bson, EncodeRefusesWhatItCannotWrite) {
  array<u8> out;
  out.push_back(0xAB);  // earlier content stays untouched
  for (const char* text : {"null", "\"text\"", "[1]", "7"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(bson::encode(out, value_of(text)));
    EXPECT_EQ(to_hex(out.ref()), "ab");
  }
  // A key with a NUL byte would end early on the wire and read back as
  // another key: nothing is written, also when it is deep inside.
  json::object nul_key;
  nul_key["ok"].as_int64() = 1;
  nul_key["inner"].as_array().emplace_back()[string_const_ref("a\0b", 3)].as_int64() = 2;
  EXPECT_FALSE(bson::encode(out, nul_key));
  EXPECT_EQ(to_hex(out.ref()), "ab");

  // Nesting deeper than the reader accepts is not written either.
  json::object deep;
  json::object* level = &deep;
  for (i32 i = 0; i <= bson::max_depth; ++i) level = &(*level)["k"];
  EXPECT_FALSE(bson::encode(out, deep));
  EXPECT_EQ(to_hex(out.ref()), "ab");
}

// Reference files written by python3-bson (tools/gen_bson_reference.py).
TEST(Bson, MatchesReferenceWriter) {
  const std::string values = testing_support::read_test_data("bson/values.bson");
  json::object read;
  ASSERT_TRUE(bson::parse(bytes_of(values), read));
  EXPECT_EQ(compact(read),
            compact(value_of(
                "{\"\":\"empty key\",\"array\":[1,\"two\",3.500000,null,true,[],{}],\"bool_false\":false,"
                "\"bool_true\":true,\"double\":0.100000,"
                "\"double_big\":1e300,\"double_negative_zero\":-0.000000,\"double_tiny\":5e-324,"
                "\"int32_max\":2147483647,\"int32_min\":-2147483648,\"int64_above\":2147483648,"
                "\"int64_below\":-2147483649,\"int64_max\":9223372036854775807,\"int64_min\":-9223372036854775808,"
                "\"null\":null,\"object\":{\"a\":{\"b\":{\"c\":[],\"d\":\"deep\"}},\"list\":[{\"x\":1},{\"x\":2}]},"
                "\"string\":\"caf\xC3\xA9 \\uD83D\\uDE00\",\"string_empty\":\"\",\"\xC3\xA9\":1}")));
  array<u8> written;
  ASSERT_TRUE(bson::encode(written, read));
  EXPECT_EQ(to_hex(written.ref()), to_hex(bytes_of(values)));

  // Types that JSON values lack: an ObjectId gives its hex digits, a
  // date-time whole seconds (toward zero), a regular expression ends its
  // embedded document and binary data the top-level one, each leaving null
  // under its key.
  const std::string foreign = testing_support::read_test_data("bson/foreign.bson");
  json::object other;
  ASSERT_TRUE(bson::parse(bytes_of(foreign), other));
  EXPECT_EQ(compact(other),
            "{\"blob\":null,\"date\":1700000000,\"date_negative\":-1,\"inner\":{\"re\":null,\"x\":1},"
            "\"oid\":\"0123456789ABCDEF01234567\",\"small_int64\":5,\"z\":3}");
}

// python3-bson reads what we write and writes it back byte for byte.
TEST(Bson, ReferenceReaderReadsOurDocuments) {
  ORV_REQUIRE(std::system("/usr/bin/python3 -c 'import bson' > /dev/null 2>&1") == 0, "python3-bson");
  const json::object value = value_of(
      "{\"z\":[1,2147483648,-0.5,\"\xE2\x82\xAC\",{\"\":null}],\"a\":{\"b\":[[],{}]},\"t\":true,\"i\":-7,"
      "\"e\":\"\",\"big\":-9223372036854775808}");
  array<u8> written;
  ASSERT_TRUE(bson::encode(written, value));
  const testing_support::temp_folder folder;
  put_file(folder.at("ours.bson"), std::string(reinterpret_cast<const char*>(written.data()), written.size()));
  const std::string command =
      "/usr/bin/python3 -c 'import bson,sys; "
      "open(sys.argv[2],\"wb\").write(bson.encode(bson.decode(open(sys.argv[1],\"rb\").read())))' " +
      folder.at("ours.bson") + " " + folder.at("theirs.bson");
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(to_hex(bytes_of(file_content(folder.at("theirs.bson")))), to_hex(written.ref()));
}

TEST(Bson, ReadsElementsAsSpecified) {
  struct Case {
    const char* hex;
    const char* json;
  };
  const Case cases[] = {
      // Bytes after the document are ignored.
      {"0500000000"
       "ffff",
       "{}"},
      // A repeated key keeps the later value.
      {"13000000106100010000001061000200000000", "{\"a\":2}"},
      // Any byte but zero is true.
      {"0900000008620007"
       "00",
       "{\"b\":true}"},
      // int32 is sign-extended; date-times truncate toward zero.
      {"0c000000106900feffffff00", "{\"i\":-2}"},
      {"10000000096400e7030000000000000000", "{\"d\":0}"},
      // An array's keys are not looked at; its values keep their order.
      {"1b0000000461001300000010780001000000107800020000000000", "{\"a\":[1,2]}"},
      // The second element (binary) ends the document: null under its key.
      {"1d00000010610001000000056200020000000000011063000300000000", "{\"a\":1,\"b\":null}"},
      // Decimal128, min key and max key likewise.
      {"18000000137800"
       "00000000000000000000000000000000"
       "00",
       "{\"x\":null}"},
      {"08000000ff780000", "{\"x\":null}"},
      {"080000007f780000", "{\"x\":null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<u8> bytes = from_hex(c.hex);
    json::object out;
    out.as_int64() = 9;  // replaced by an empty object first
    EXPECT_TRUE(bson::parse(array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size())), out));
    EXPECT_EQ(compact(out), c.json);
  }
}

TEST(Bson, RefusesMalformedDocuments) {
  struct Case {
    const char* hex;
    const char* kept;  // what was read before the failure
  };
  const Case cases[] = {
      {"", "{}"},
      {"050000", "{}"},            // fewer than 4 bytes
      {"0400000000", "{}"},        // length below 5
      {"ffffffff00", "{}"},        // negative length
      {"0600000000", "{}"},        // longer than the bytes
      {"0500000001", "{}"},        // no final zero
      {"0800000010616100", "{}"},  // key without its zero byte
      {"0f000000106100010000000a6200"
       "ff",
       "{}"},                                  // final byte not zero
      {"0d000000026100000000000000", "{}"},    // string length 0
      {"0e00000002610002000000786100", "{}"},  // string not ended by zero
      {"0e000000026100ffffff7f786100", "{}"},  // string longer than the document
      {"0b00000001610000000000", "{}"},        // double with fewer than 8 bytes
      {"0a0000001061000000"
       "00",
       "{}"},                                                     // int32 with fewer than 4 bytes
      {"0800000008610000", "{}"},                                 // boolean without its byte (area used up)
      {"1400000010610001000000076200010203040500", "{\"a\":1}"},  // short ObjectId
      {"17000000106100010000000362000900000010630001000000"
       "00",
       "{\"a\":1}"},  // embedded document overruns its parent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<u8> bytes = from_hex(c.hex);
    json::object out;
    EXPECT_FALSE(bson::parse(array_const_ref<u8>(bytes.data(), static_cast<i32>(bytes.size())), out));
    EXPECT_EQ(compact(out), c.kept);
  }
}

TEST(Bson, NestingDeeperThanLimitFailsCleanly) {
  // Documents nested `levels` deep under the key "k".
  auto nested = [](i32 levels) {
    std::vector<u8> doc;
    for (i32 i = 0; i < levels - 1; ++i) {
      const u32 length = 5 + 8 * static_cast<u32>(levels - 1 - i);
      u8 field[4];
      orv::hidden::store_le32(field, length);
      doc.insert(doc.end(), field, field + 4);
      doc.insert(doc.end(), {3, 'k', 0});
    }
    doc.insert(doc.end(), {5, 0, 0, 0, 0});
    doc.insert(doc.end(), static_cast<std::size_t>(levels - 1), 0);
    return doc;
  };
  const std::vector<u8> deepest = nested(bson::max_depth);
  json::object fits;
  EXPECT_TRUE(bson::parse(array_const_ref<u8>(deepest.data(), static_cast<i32>(deepest.size())), fits));
  array<u8> again;
  EXPECT_TRUE(bson::encode(again, fits));
  EXPECT_EQ(to_hex(again.ref()), to_hex(array_const_ref<u8>(deepest.data(), static_cast<i32>(deepest.size()))));

  const std::vector<u8> too_deep = nested(bson::max_depth + 1);
  json::object refused;
  EXPECT_FALSE(bson::parse(array_const_ref<u8>(too_deep.data(), static_cast<i32>(too_deep.size())), refused));
  const std::vector<u8> hostile = nested(100000);
  json::object also_refused;
  EXPECT_FALSE(bson::parse(array_const_ref<u8>(hostile.data(), static_cast<i32>(hostile.size())), also_refused));
}

// Random damage to a reference file: reading never fails unsafely, and
// whatever reads writes a document that reads back the same.
TEST(Bson, DamagedDocumentsReadSafely) {
  const std::string reference = testing_support::read_test_data("bson/values.bson");
  std::mt19937 random(11);
  for (i32 round = 0; round < 3000; ++round) {
    std::string bytes = reference;
    const i32 edits = 1 + static_cast<i32>(random() % 3);
    for (i32 e = 0; e < edits; ++e) {
      const std::size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
          break;
        default:
          bytes.resize(at);
          break;
      }
      if (bytes.empty()) break;
    }
    json::object first;
    if (!bson::parse(bytes_of(bytes), first)) continue;
    array<u8> written;
    if (!bson::encode(written, first)) continue;  // a damaged key may now hold a NUL
    json::object second;
    ASSERT_TRUE(bson::parse(written.ref(), second));
    EXPECT_EQ(compact(second), compact(first));
  }
}

TEST(Bson, SavesAndLoadsFiles) {
  const testing_support::temp_folder folder;
  const filesystem2::path file = path_of(folder.at("contacts.bson"));
  const json::object value = value_of("{\"contacts\":[{\"name\":\"Ann\",\"id\":4294967296}],\"v\":1}");
  ASSERT_TRUE(bson::save(file, value));
  json::object loaded;
  ASSERT_TRUE(bson::load(file, loaded));
  EXPECT_EQ(compact(loaded), compact(value));

  // What cannot be encoded is refused and the file keeps its content.
  json::object nul_key;
  nul_key[string_const_ref("a\0b", 3)].as_int64() = 1;
  json::object array_value = value_of("[1]");
  json::object null_value;
  for (const json::object* refused : {&nul_key, &array_value, &null_value}) {
    EXPECT_FALSE(bson::save(file, *refused));
    json::object again;
    ASSERT_TRUE(bson::load(file, again));
    EXPECT_EQ(compact(again), compact(value));
  }

  // A missing file leaves the target as it was; an empty one gives an empty
  // object and false.
  json::object untouched = value_of("{\"kept\":true}");
  EXPECT_FALSE(bson::load(path_of(folder.at("missing.bson")), untouched));
  EXPECT_EQ(compact(untouched), "{\"kept\":true}");
  put_file(folder.at("empty.bson"), "");
  EXPECT_FALSE(bson::load(path_of(folder.at("empty.bson")), untouched));
  EXPECT_EQ(compact(untouched), "{}");
}

// The machine stops at the first, second, ... change to the file system a
// save makes; after each stop the file still loads as the old value.
TEST(Bson, SavingReplacesTheFileWhole) {
  const testing_support::temp_folder folder;
  const filesystem2::path file = path_of(folder.at("cache.bson"));
  const json::object old_value = value_of("{\"generation\":1}");
  json::object new_value = value_of("{\"generation\":2}");
  json::array& entries = new_value["entries"].as_array();
  for (int i = 0; i < 5000; ++i) entries.emplace_back().set_string("a contact entry");
  ASSERT_TRUE(bson::save(file, old_value));

  int crashes = 0;
  for (i32 stop_at = 1;; ++stop_at) {
    SCOPED_TRACE(stop_at);
    ASSERT_LT(stop_at, 50) << "the save never completes";
    filesystem2::platform::hidden::fail_changes_from(stop_at);
    const bool saved = bson::save(file, new_value);
    filesystem2::platform::hidden::fail_changes_from(0);
    if (saved) break;
    ++crashes;
    json::object loaded;
    ASSERT_TRUE(bson::load(file, loaded));
    EXPECT_EQ(compact(loaded), "{\"generation\":1}");
  }
  EXPECT_GE(crashes, 4);
  json::object loaded;
  ASSERT_TRUE(bson::load(file, loaded));
  EXPECT_EQ(compact(loaded), compact(new_value));
}

}  // namespace
}  // namespace orv
