// The configuration service: INI loading and readValue's answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include "qdhost/host.h"

using qdhost::ConfigService;
using qdhost::Host;

namespace {

// A file in the test's temporary directory, removed again at the end. CTest
// runs the cases as parallel processes, so the name carries the process id.
struct TempFile {
  TempFile(const std::string& name, const std::string& text)
      : path(::testing::TempDir() + std::to_string(getpid()) + "_" + name) {
    // The temporary stream closes at the end of the statement, so the text is on disk when the
    // constructor returns.
    std::ofstream(path) << text;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

// The numbers sit on the edges of what 32 bits hold: -2147483648 is the lowest signed value,
// 4294967295 the highest unsigned one, and 4294967296 is one too many.
const char* const kGoodIni =
    "; server settings\n"
    "[MemoryManagement]\n"
    "InitialSessionPoolSize = 3\n"
    "Negative = -1\n"
    "Lowest = -2147483648\n"
    "Highest = 4294967295\n"
    "TooHigh = 4294967296\n"
    "Garbage = 12abc\n"
    "Hex = 0x10\n"
    "Blank =\n"
    "Padded = +42 ; a comment\n"
    "[I/O Management]\n"
    "FSReportPath = /var/reports/fs\n";

class HostConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is deleted when SetUp returns, before the test body runs, so load must have taken
    // in every value by then.
    const TempFile ini("qdhost_good.ini", kGoodIni);
    std::string error;
    ASSERT_TRUE(host.config().load(ini.path, &error)) << error;
  }

  // readValue through the table, as the module calls it.
  std::uint32_t readInt(const char* key, std::uint32_t* value, std::uint32_t size = 4) {
    // size is this function's own copy, so whatever readValue stores there is lost to the caller;
    // tests that check the size call the table directly.
    return host.config().table()->readValue("MemoryManagement", key, value, &size, QD_CONFIG_TYPE_INT32);
  }

  Host host;
};

struct IntCase {
  const char* key;
  std::uint32_t answer;
  std::uint32_t value;  // what the buffer holds afterwards (it starts at 0xDEADBEEF)
  friend void PrintTo(const IntCase& c, std::ostream* os) { *os << c.key; }
};

class HostConfigInt : public HostConfigFile, public ::testing::WithParamInterface<IntCase> {};

// The buffer starts with a pattern that no accepted case yields, so a refused read that wrote
// anything would show.
TEST_P(HostConfigInt, ReadsIntegersOrAnswersWhyNot) {
  std::uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(readInt(GetParam().key, &value), GetParam().answer);
  EXPECT_EQ(value, GetParam().value);
}

// Signed and unsigned input share one 32-bit result: -1 and 4294967295 both read as 0xFFFFFFFF,
// and -2147483648 as 0x80000000. A key that is present but empty is a bad value, not an absent
// one. The index in the name keeps test names distinct should a key be listed twice.
INSTANTIATE_TEST_SUITE_P(
    Values, HostConfigInt,
    ::testing::Values(IntCase{"InitialSessionPoolSize", 1, 3},
                      IntCase{"initialsessionpoolsize", 1, 3},  // keys ignore case
                      IntCase{"Negative", 1, 0xFFFFFFFF},
                      IntCase{"Lowest", 1, 0x80000000},
                      IntCase{"Highest", 1, 0xFFFFFFFF},
                      IntCase{"Padded", 1, 42},
                      IntCase{"TooHigh", ConfigService::kBadValue, 0xDEADBEEF},
                      IntCase{"Garbage", ConfigService::kBadValue, 0xDEADBEEF},
                      IntCase{"Hex", ConfigService::kBadValue, 0xDEADBEEF},
                      IntCase{"Blank", ConfigService::kBadValue, 0xDEADBEEF},
                      IntCase{"Missing", ConfigService::kAbsent, 0xDEADBEEF}),
    [](const auto& info) { return std::string(info.param.key) + "_" + std::to_string(info.index); });

TEST_F(HostConfigFile, IntegerNeedsFourBytes) {
  std::uint32_t value = 0xDEADBEEF;
  // The key holds a good number, so the buffer size of 2 is the only reason to refuse.
  EXPECT_EQ(readInt("InitialSessionPoolSize", &value, 2), ConfigService::kTooSmall);
  EXPECT_EQ(value, 0xDEADBEEFu);
}

TEST_F(HostConfigFile, TextIsCopiedWithItsTerminatorOnlyWhenItFits) {
  const std::string path = "/var/reports/fs";
  char buffer[260];
  std::memset(buffer, '#', sizeof buffer);
  // The path has 15 characters, so 15 bytes are refused and 16 are enough. The refusal leaves size
  // at 15 and does not report the size needed; success leaves it at 16, terminator included.
  std::uint32_t size = static_cast<std::uint32_t>(path.size());  // one short of the terminator
  const QdConfigService* cs = host.config().table();
  EXPECT_EQ(cs->readValue("I/O Management", "FSReportPath", buffer, &size, QD_CONFIG_TYPE_TEXT),
            ConfigService::kTooSmall);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(size, path.size());

  size = static_cast<std::uint32_t>(path.size() + 1);
  EXPECT_EQ(cs->readValue("I/O Management", "FSReportPath", buffer, &size, QD_CONFIG_TYPE_TEXT), 1u);
  EXPECT_STREQ(buffer, path.c_str());
  EXPECT_EQ(size, path.size() + 1);

  size = 260;
  EXPECT_EQ(cs->readValue("I/O Management", "EventLogPath", buffer, &size, QD_CONFIG_TYPE_TEXT),
            ConfigService::kAbsent);
}

TEST_F(HostConfigFile, SetValuesReplaceFileValuesAndEveryReadIsRecorded) {
  host.config().set("MemoryManagement", "InitialSessionPoolSize", "7");
  std::uint32_t value = 0;
  EXPECT_EQ(readInt("InitialSessionPoolSize", &value), 1u);
  EXPECT_EQ(value, 7u);
  // Reads are recorded under the call's name with the size as it was passed in; the single readInt
  // above gives the single record.
  const auto calls = host.calls().of("readValue");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"MemoryManagement", "InitialSessionPoolSize"}));
  EXPECT_EQ(calls[0].args[1], 4u);  // size in
  EXPECT_EQ(calls[0].args[2], 4u);  // type
  EXPECT_EQ(calls[0].result, 1u);
}

TEST_F(HostConfigFile, OneKeyCanBeMadeToAnswerAnError) {
  host.config().failKey("MemoryManagement", "InitialSessionPoolSize", 9);
  std::uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(readInt("InitialSessionPoolSize", &value), 9u);
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_EQ(readInt("Negative", &value), 1u);
  // The scripted answer comes even for a key that has no value, where kAbsent would otherwise be
  // the answer.
  host.config().failKey("MemoryManagement", "NotThere", 6);
  EXPECT_EQ(readInt("NotThere", &value), 6u);
}

TEST(HostConfigLoad, MissingOrMalformedFilesAreRefusedWithAReason) {
  Host host;
  // Set before any load, so the end of the test can show that refused files leave earlier settings
  // alone.
  host.config().set("MemoryManagement", "Kept", "1");
  std::string error;
  EXPECT_FALSE(host.config().load("/nonexistent/server.ini", &error));
  EXPECT_EQ(error, "cannot open config file /nonexistent/server.ini");

  const TempFile bad("qdhost_bad.ini", "[MemoryManagement]\nInitialSessionPoolSize = 3\nno equals sign\n");
  EXPECT_FALSE(host.config().load(bad.path, &error));
  EXPECT_EQ(error, "config file " + bad.path + ": syntax error at line 3");
  // With the 15 characters of "FSReportPath = " in front, the line comes to 215, over the limit of
  // 199. The short line after it must not get in either.
  const std::string longPath(200, 'p');
  const TempFile longLine("qdhost_long.ini",
                          "[I/O Management]\nFSReportPath = " + longPath + "\nEventLogPath = /x\n");
  EXPECT_FALSE(host.config().load(longLine.path, &error));
  EXPECT_EQ(error, "config file " + longLine.path + ": line 2 is longer than 199 characters");
  // A refused file changes nothing.
  EXPECT_FALSE(host.config().value("MemoryManagement", "InitialSessionPoolSize"));
  EXPECT_FALSE(host.config().value("I/O Management", "EventLogPath"));
  EXPECT_EQ(host.config().value("MemoryManagement", "Kept"), "1");
}

TEST(HostConfigLoad, QueryFlagAnswersZeroUntilScripted) {
  Host host;
  EXPECT_EQ(host.config().table()->queryFlag(), 0u);
  // One call has already answered 0, so the next is the second, from which the cue answers 1.
  host.config().queryFlagCue().answerFrom(2, 1);
  EXPECT_EQ(host.config().table()->queryFlag(), 1u);
  EXPECT_EQ(host.calls().count("queryFlag"), 2u);
}

}  // namespace
