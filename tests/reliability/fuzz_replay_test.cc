// Replays every seed (tests/fuzz/corpus/<entry>/) and every regression input (tests/fuzz/regressions/<entry>/)
// through the fuzz entry points, so that inputs that once broke a reader keep being tried in every build,
// with or without a fuzzer. A broken guarantee aborts the test program with the entry's message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_entries.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Entry kEntries[] = {
    {"wire_message", fuzz::Wire_Message},
    {"line_frame", fuzz::Line_Frame},
    {"line_stream", fuzz::Line_Stream},
    {"network_file", fuzz::Network_File},
    {"pattern_record", fuzz::Pattern_Record},
    {"data_file", fuzz::Data_File},
    {"request_ledger", fuzz::Request_Ledger},
    {"typed_arguments", fuzz::Typed_Arguments},
};

std::vector<fs::path> Inputs(const std::string& folder) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(COGNIFLUX_FUZZ_DIR) / folder;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

class FuzzReplayTest : public ::testing::TestWithParam<Entry> {};

TEST_P(FuzzReplayTest, SeedsAndRegressionsPassTheEntryChecks) {
  const Entry& entry = GetParam();
  const std::vector<fs::path> seeds = Inputs(std::string("corpus/") + entry.name);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << entry.name;
  std::vector<fs::path> all = seeds;
  for (const fs::path& p : Inputs(std::string("regressions/") + entry.name)) all.push_back(p);
  for (const fs::path& path : all) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.is_open());
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(entry.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

// Every prefix of every seed: the truncated files a crash or a short read would leave.
TEST_P(FuzzReplayTest, EveryPrefixOfEverySeedPassesTheEntryChecks) {
  const Entry& entry = GetParam();
  for (const fs::path& path : Inputs(std::string("corpus/") + entry.name)) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (size_t n = 0; n <= bytes.size(); ++n) {
      EXPECT_EQ(entry.run(reinterpret_cast<const uint8_t*>(bytes.data()), n), 0) << path << " cut at " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, FuzzReplayTest, ::testing::ValuesIn(kEntries),
                         [](const ::testing::TestParamInfo<Entry>& info) { return std::string(info.param.name); });

}  // namespace
