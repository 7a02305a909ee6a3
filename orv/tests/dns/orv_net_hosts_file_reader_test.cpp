/*
 * Checks the hosts file code in three steps: parse() turns text into a table of named addresses,
 * find_in_hosts() picks records from such a table by name, and reload() fills the table from a
 * real file in a temporary folder. The reader remembers the file it last loaded, so the result of
 * a reload depends on the calls before it. Parsed tables are compared as text, which covers name
 * and address together.
 */
#include "orv_net_hosts_file_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_test_files.h"
#include "orv_test_incidents.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using testing_support::std_text;

std::vector<std::string> entries(const array<address>& table) {
  std::vector<std::string> out;
  for (const address& entry : table) out.push_back(std_text(entry.format()));
  return out;
}

std::vector<std::string> parsed(const std::string& content) {
  array<address> table;
  hosts_file_reader::parse(string_const_ref(content.data(), static_cast<i32>(content.size())), table);
  return entries(table);
}

TEST(HostsFile, LinesAndTheirNames) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> expected;
  };
  // The line break case mixes CR, CR LF and LF CR and ends without a break, yet gives four
  // entries: a leftover break is just an empty line and adds nothing.
  const Case cases[] = {
      {"comment after the name", "127.0.0.1 localhost # loopback\n", {"localhost/127.0.0.1"}},
      // Every name of a line counts, aliases included.
      {"aliases", "::1\tip6-localhost  ip6-loopback\n",
       {"ip6-localhost/[0:0:0:0:0:0:0:1]", "ip6-loopback/[0:0:0:0:0:0:0:1]"}},
      {"bracketed IPv6", "[2001:db8::5]\tPBX\n", {"PBX/[2001:DB8:0:0:0:0:0:5]"}},
      {"no name, no address", "192.0.2.1\nnot-an-address host\n", {}},
      {"blank and comment lines", "   # only a comment\n\n\t\n", {}},
      {"CR line breaks", "192.0.2.1 a\r192.0.2.2 b\r\n192.0.2.3 c\n\r192.0.2.4 d",
       {"a/192.0.2.1", "b/192.0.2.2", "c/192.0.2.3", "d/192.0.2.4"}},
      {"duplicates kept", "192.0.2.1 a\n192.0.2.1 a\n", {"a/192.0.2.1", "a/192.0.2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parsed(c.content), c.expected);
  }
}

TEST(HostsFile, LookupIgnoresCaseAndSplitsFamilies) {
  array<address> table;
  hosts_file_reader::parse("192.0.2.7 PBX pbx-alias\n2001:db8::7 pbx\n192.0.2.8 other\n", table);
  array<dns::a::record> v4;
  array<dns::aaaa::record> v6;
  find_in_hosts(table, "Pbx", &v4, &v6);
  ASSERT_EQ(v4.size(), 1);
  EXPECT_EQ(v4[0].address, 0xC0000207u);
  ASSERT_EQ(v6.size(), 1);
  EXPECT_EQ(v6[0].address[0], 0x2001);
  v4.clear();
  // The table of hits was cleared, so the one hit must come from this lookup; a null pointer
  // leaves out that address family.
  find_in_hosts(table, "PBX-ALIAS", &v4, nullptr);
  EXPECT_EQ(v4.size(), 1);
}

class HostsFileReloadTest : public ::testing::Test {
 protected:
  void write(const std::string& content) {
    // The stream closes on return, so a following reload sees the whole content.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  hosts_file_reader::status reload() { return reader_.reload(table_, wide_); }

  message_loop loop_;
  testing_support::temp_folder folder_;
  std::string path_ = folder_.path() + "/hosts";
  wstring wide_ = wstring::from_utf8(string_const_ref(path_.data(), static_cast<i32>(path_.size())));
  hosts_file_reader reader_;
  array<address> table_;
};

TEST_F(HostsFileReloadTest, ReadsOnlyWhatChanged) {
  testing_support::incident_log log;
  // The fixture makes only the folder; the file appears with the first write(), so this reload has
  // nothing to open.
  EXPECT_EQ(reload(), hosts_file_reader::open_failed);
  log.deliver();
  ASSERT_EQ(log.with_message("Cannot load hosts file.").size(), 1u);
  EXPECT_EQ(testing_support::incident_log::attribute(*log.with_message("Cannot load hosts file.")[0], "Reason"),
            "Not Found");
  write("192.0.2.1 a\n");
  EXPECT_EQ(reload(), hosts_file_reader::loaded);
  EXPECT_EQ(entries(table_), (std::vector<std::string>{"a/192.0.2.1"}));
  // Unchanged: the table is left alone, even when the caller emptied it.
  table_.clear();
  EXPECT_EQ(reload(), hosts_file_reader::unchanged);
  EXPECT_TRUE(table_.empty());
  // An empty path clears the table and forgets the file.
  table_.push_back(address());
  EXPECT_EQ(reader_.reload(table_, wstring_const_ref()), hosts_file_reader::loaded);
  EXPECT_TRUE(table_.empty());
  // The file has not changed since its first load; it is read again only because the empty path
  // came in between.
  EXPECT_EQ(reload(), hosts_file_reader::loaded);
  EXPECT_EQ(table_.size(), 1);
}

TEST_F(HostsFileReloadTest, TenMebibytesIsTooLarge) {
  // One byte below the limit still loads; the limit itself is refused. A file of # signs is a
  // single comment and gives no entries, so the entry added by hand next is the only one.
  write(std::string(hosts_file_reader::max_file_bytes - 1, '#'));
  EXPECT_EQ(reload(), hosts_file_reader::loaded);
  table_.push_back(address());
  write(std::string(hosts_file_reader::max_file_bytes, '#'));
  // Force a new stamp: another path to the same file.
  std::string other = path_ + "2";
  std::rename(path_.c_str(), other.c_str());
  const wstring wide = wstring::from_utf8(string_const_ref(other.data(), static_cast<i32>(other.size())));
  // The throw must leave the table as it was: had it been cleared first, the size below would be
  // 0, not 1.
  EXPECT_THROW((void)reader_.reload(table_, wide), general_exception);
  EXPECT_EQ(table_.size(), 1);  // unchanged
}

}  // namespace
}  // namespace orv::network
