// modverQuery and the record behind it: every key's answer, the buffer-size
// rule of each kind of answer, exact key matching, and the label tables over
// record values other than this module's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "module/version_query.h"
#include "module/version_record.h"

namespace {

using qdmm::kVersionRecord;
using qdmm::queryVersionRecord;

// Queries the version record by key and checks the status, the text and the bytes of the buffer
// around it. Buffers start out filled with this sentinel, which is not zero and so cannot pass for
// a terminator. modverQuery answers from the module's own record, while queryVersionRecord takes
// any record, so the later tests can alter a copy and see the answers follow. They cover first the
// values that pick a label, then the size rule for each kind of answer.
constexpr char kSentinel = 0x5A;
using Buffer = std::array<char, 300>;

// The 300 bytes exceed the largest size passed to a query here, 256, so a write just past the
// stated size still lands inside the array, where it can be seen.
Buffer sentinelBuffer() {
  Buffer b;
  b.fill(kSentinel);
  return b;
}

// With from = 0 the whole buffer must be unchanged, which is the check after a refused query.
bool untouchedFrom(const Buffer& b, size_t from) {
  for (size_t i = from; i < b.size(); ++i)
    if (b[i] != kSentinel) return false;
  return true;
}

// The answer bytes, then one terminator, and nothing written after it.
::testing::AssertionResult holdsExactly(const Buffer& b, const std::string& answer) {
  // The length comes from the expected answer, so a zero byte inside it is compared too. For
  // ETC_BUILD_ID byte 0 must be the answer 0, byte 1 the terminator, and bytes 2 to 299 the
  // sentinel.
  if (std::memcmp(b.data(), answer.data(), answer.size()) != 0)
    return ::testing::AssertionFailure() << "answer is \"" << std::string(b.data()) << "\"";
  if (b[answer.size()] != '\0') return ::testing::AssertionFailure() << "no terminator";
  if (!untouchedFrom(b, answer.size() + 1))
    return ::testing::AssertionFailure() << "bytes written after the terminator";
  return ::testing::AssertionSuccess();
}

struct KeyCase {
  const char* key;
  // A std::string and not a char pointer, because the ETC_BUILD_ID answer is one zero byte, which
  // a plain C string would read as empty.
  std::string answer;
  // Texts need their length plus one: "Memory Mgr" has 10 characters and needs 11, a GUID text has
  // 37 and needs 38. Numbers need at least 10, even with a single digit.
  uint32_t smallestSize;  // the smallest buffer the answer is written to
};

// In lookup order.
const KeyCase kKeyCases[] = {
    {"COPYRIGHT_STRING", "Copyright (c) qdmemmgr developers. All rights reserved.", 56},
    {"MODULE_NAME", "Memory Mgr", 11},
    {"MAJOR_VER", "9", 10},
    {"MINOR_VER", "0", 10},
    {"MINOR_ENHANCE", "1", 10},
    {"BASE_DEV_PATCH", "0", 10},
    {"PROD_LINE_PATCH", "1", 10},
    {"BUILD", "72202", 10},
    {"EXECUTION_FORM", "Multi-threaded", 15},
    {"OS_FAMILY", "Win32", 6},
    {"PLATFORM", "Microsoft Windows NT", 21},
    {"PROCESS_ENVIRONMENT", "NT Service", 11},
    {"DEVELOPMENT_STAGE", "Retail", 7},
    {"CUSTOM_BUILD", "0", 10},
    {"ETC_BUILD", "0", 10},
    {"CUSTOM_BUILD_STRING", "", 1},
    {"ETC_BUILD_ID", std::string(1, '\0'), 2},
    {"TEST_FACILITY", "0", 10},
    {"VENDOR_ID", "c3336044-0869-101b-b3-5f-00608c21e232", 38},
    {"MODULE_ID", "dc072840-d8be-11ce-bb-d3-0000f61e4401", 38},
    {"TMODVFYVER", "F0ADB002 (Direct)", 18},
    {"GLOBALCNST_ORDER", "2000", 10},
    {"WSCONST_ORDER", "2000", 10},
    {"CLEANUP_ORDER", "2000", 10},
};

TEST(VersionQuery, KeysAreListedInLookupOrder) {
  std::vector<std::string> expected;
  for (const KeyCase& c : kKeyCases) expected.push_back(c.key);
  // Compares the order as well as the content, so a new key must go into the table above at the
  // same place as in kVersionKeys.
  std::vector<std::string> actual(std::begin(qdmm::kVersionKeys), std::end(qdmm::kVersionKeys));
  EXPECT_THAT(actual, ::testing::ElementsAreArray(expected));
}

// Queries each key three times: at the limit, with plenty of room, and one byte short. The first
// two must give the same bytes, and the third must answer 1 without writing even part of the text.
TEST(VersionQuery, EveryKeyAnswersInItsSmallestBufferAndNotInOneByteLess) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.key);
    Buffer b = sentinelBuffer();
    ASSERT_EQ(modverQuery(c.key, b.data(), c.smallestSize), 0);
    EXPECT_TRUE(holdsExactly(b, c.answer));

    // Refilled before each query, or the previous answer would hide what this one writes.
    b = sentinelBuffer();
    ASSERT_EQ(modverQuery(c.key, b.data(), 256), 0);
    EXPECT_TRUE(holdsExactly(b, c.answer));

    b = sentinelBuffer();
    // For the empty CUSTOM_BUILD_STRING this is size 0, where not even the terminator fits.
    EXPECT_EQ(modverQuery(c.key, b.data(), c.smallestSize - 1), 1);
    EXPECT_TRUE(untouchedFrom(b, 0));
  }
}

// Matching goes by letter case and full length: added blanks, a prefix such as "MAJOR" and a
// longer word such as "MAJOR_VERS" must all answer 1, and so must a null key.
TEST(VersionQuery, OnlyAnExactKeyIsKnown) {
  const char* unknown[] = {"", "major_ver", "Major_Ver", "MAJOR_VER ", " MAJOR_VER",
                           "MAJOR", "MAJOR_VERS", "COPYRIGHT", "VERSION"};
  for (const char* key : unknown) {
    SCOPED_TRACE(std::string("\"") + key + "\"");
    Buffer b = sentinelBuffer();
    EXPECT_EQ(modverQuery(key, b.data(), 256), 1);
    EXPECT_TRUE(untouchedFrom(b, 0));
  }
  Buffer b = sentinelBuffer();
  EXPECT_EQ(modverQuery(nullptr, b.data(), 256), 1);
  EXPECT_TRUE(untouchedFrom(b, 0));
}

TEST(VersionQuery, RecordCarriesTheSharedGuids) {
  EXPECT_TRUE(qdGuidEqual(kVersionRecord.interfaceId, QD_GUID_VERSION_RECORD));
  EXPECT_TRUE(qdGuidEqual(kVersionRecord.vendorId, QD_GUID_VENDOR_ID));
  EXPECT_TRUE(qdGuidEqual(kVersionRecord.moduleId, QD_GUID_MODULE_ID));
  // The notice field has 128 bytes, so 127 characters leave room for its terminator.
  EXPECT_LE(std::strlen(kVersionRecord.notice), 127u);
}

using Change = void (*)(QdVersionRecord&);

// One change to a copy of the record, and the answer that one key must then give.
struct RecordCase {
  const char* what;
  Change change;
  const char* key;
  std::string answer;
};

// Folds the status into the text, so that a table can expect a refusal beside normal answers;
// "<status 1>" stands for any nonzero status. The size must not exceed the 300 bytes of the
// buffer.
std::string answerFor(const QdVersionRecord& r, const char* key, uint32_t size = 256) {
  Buffer b = sentinelBuffer();
  if (queryVersionRecord(r, key, b.data(), size) != 0) return "<status 1>";
  // Stops at the first terminator, so bytes written behind it go unnoticed here; holdsExactly
  // checks those for the module's own record.
  return std::string(b.data());
}

// Several fields are read as bit sets. In executionForm, 1 is single-threaded and 2
// multi-threaded, so 3 names both, 7 still does because the extra bit is ignored, and 4 alone is
// "Unknown". osFamily joins the names of its bits with spaces: 6 is 2 + 4 and gives "OS/2 Unix".
// The two lowest build flags each feed their own key, and setting one must not show in the other's
// answer.
TEST(VersionQuery, LabelsAndNumbersFollowTheRecord) {
  // PLATFORM gives a single label. osFamily picks the table, Win32 before OS/2 before Unix, so
  // family 3 uses the NT table and family 6 the OS/2 one. Within a table the order of the tests
  // decides when several bits are set: 0x600 holds 0x200 and 0x400 and gives Windows 95, while
  // 0xC00 holds 0x400 and 0x800 and gives Windows 98. Reordering the tests would change these
  // answers. The stage works alike: 0x41 answers "Test" although 0x40 is set as well.
  const RecordCase cases[] = {
      {"form 0", [](QdVersionRecord& r) { r.executionForm = 0; }, "EXECUTION_FORM", "Unknown"},
      {"form 1", [](QdVersionRecord& r) { r.executionForm = 1; }, "EXECUTION_FORM", "Single-threaded"},
      {"form 3", [](QdVersionRecord& r) { r.executionForm = 3; }, "EXECUTION_FORM", "Single-threaded & Multi-threaded"},
      {"form 7", [](QdVersionRecord& r) { r.executionForm = 7; }, "EXECUTION_FORM", "Single-threaded & Multi-threaded"},
      {"form 4", [](QdVersionRecord& r) { r.executionForm = 4; }, "EXECUTION_FORM", "Unknown"},

      {"family 0", [](QdVersionRecord& r) { r.osFamily = 0; }, "OS_FAMILY", "Unknown"},
      {"family 2", [](QdVersionRecord& r) { r.osFamily = 2; }, "OS_FAMILY", "OS/2"},
      {"family 3", [](QdVersionRecord& r) { r.osFamily = 3; }, "OS_FAMILY", "Win32 OS/2"},
      {"family 6", [](QdVersionRecord& r) { r.osFamily = 6; }, "OS_FAMILY", "OS/2 Unix"},
      {"family 7", [](QdVersionRecord& r) { r.osFamily = 7; }, "OS_FAMILY", "Win32 OS/2 Unix"},
      {"family 8", [](QdVersionRecord& r) { r.osFamily = 8; }, "OS_FAMILY", "Unknown"},

      {"nt 0x1", [](QdVersionRecord& r) { r.ntPlatform = 0x1; }, "PLATFORM", "Intel 386 / NT"},
      {"nt 0x3", [](QdVersionRecord& r) { r.ntPlatform = 0x3; }, "PLATFORM", "Intel 386 / NT"},
      {"nt 0x4", [](QdVersionRecord& r) { r.ntPlatform = 0x4; }, "PLATFORM", "Pentium / NT"},
      {"nt 0x8 has no label", [](QdVersionRecord& r) { r.ntPlatform = 0x8; }, "PLATFORM", "Unknown"},
      {"nt 0x18", [](QdVersionRecord& r) { r.ntPlatform = 0x18; }, "PLATFORM", "DEC Alpha / NT"},
      {"nt 0x20", [](QdVersionRecord& r) { r.ntPlatform = 0x20; }, "PLATFORM", "Mips R3xxx/R4xxx / NT"},
      {"nt 0x40", [](QdVersionRecord& r) { r.ntPlatform = 0x40; }, "PLATFORM", "Sequent / NT"},
      {"nt 0x80", [](QdVersionRecord& r) { r.ntPlatform = 0x80; }, "PLATFORM", "Power PC / NT"},
      {"nt 0xF00", [](QdVersionRecord& r) { r.ntPlatform = 0xF00; }, "PLATFORM", "NCR / NT"},
      {"nt 0x200", [](QdVersionRecord& r) { r.ntPlatform = 0x200; }, "PLATFORM", "Microsoft Windows 95"},
      {"nt 0x600", [](QdVersionRecord& r) { r.ntPlatform = 0x600; }, "PLATFORM", "Microsoft Windows 95"},
      {"nt 0x400", [](QdVersionRecord& r) { r.ntPlatform = 0x400; }, "PLATFORM", "Microsoft Windows 98"},
      {"nt 0xC00", [](QdVersionRecord& r) { r.ntPlatform = 0xC00; }, "PLATFORM", "Microsoft Windows 98"},
      {"nt 0x800", [](QdVersionRecord& r) { r.ntPlatform = 0x800; }, "PLATFORM", "Microsoft Windows NT"},
      {"nt 0x1000", [](QdVersionRecord& r) { r.ntPlatform = 0x1000; }, "PLATFORM", "Unknown"},
      {"family 3 uses the NT table", [](QdVersionRecord& r) { r.osFamily = 3; r.os2Platform = 1; }, "PLATFORM", "Microsoft Windows NT"},
      {"os2 0x1", [](QdVersionRecord& r) { r.osFamily = 2; r.os2Platform = 1; }, "PLATFORM", "Intel 386 / OS2"},
      {"os2 0x2", [](QdVersionRecord& r) { r.osFamily = 2; r.os2Platform = 2; }, "PLATFORM", "Power PC / WorkPlaceOS"},
      {"os2 0x4", [](QdVersionRecord& r) { r.osFamily = 2; r.os2Platform = 4; }, "PLATFORM", "Unknown"},
      {"family 6 uses the OS/2 table", [](QdVersionRecord& r) { r.osFamily = 6; r.os2Platform = 2; r.unixPlatform = 1; }, "PLATFORM", "Power PC / WorkPlaceOS"},
      {"unix 0x1", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x1; }, "PLATFORM", "SPARC / Solaris"},
      {"unix 0x2", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x2; }, "PLATFORM", "I386 / Solaris"},
      {"unix 0x4", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x4; }, "PLATFORM", "AIX / 6000"},
      {"unix 0x8", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x8; }, "PLATFORM", "AIX / Power PC"},
      {"unix 0x30", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x30; }, "PLATFORM", "AIX / ES9000"},
      {"unix 0x20", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x20; }, "PLATFORM", "Open MVS"},
      {"unix 0x40", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x40; }, "PLATFORM", "DEC Alpha / OSF1"},
      {"unix 0x80", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x80; }, "PLATFORM", "HP UX"},
      {"unix 0x100", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x100; }, "PLATFORM", "SVR4 RAS MP"},
      {"unix 0x200", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x200; }, "PLATFORM", "ICL"},
      {"unix 0x400", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x400; }, "PLATFORM", "DYNIX ptx"},
      {"unix 0x800", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x800; }, "PLATFORM", "DG-UX"},
      {"unix 0x1000", [](QdVersionRecord& r) { r.osFamily = 4; r.unixPlatform = 0x1000; }, "PLATFORM", "Unknown"},
      {"no family", [](QdVersionRecord& r) { r.osFamily = 0; }, "PLATFORM", "Unknown"},
      {"family 8 only", [](QdVersionRecord& r) { r.osFamily = 8; }, "PLATFORM", "Unknown"},

      {"env 0x3", [](QdVersionRecord& r) { r.processEnvironment = 0x3; }, "PROCESS_ENVIRONMENT", "No Dependency"},
      {"env 0x4", [](QdVersionRecord& r) { r.processEnvironment = 0x4; }, "PROCESS_ENVIRONMENT", "DCE Service"},
      {"env 0x8", [](QdVersionRecord& r) { r.processEnvironment = 0x8; }, "PROCESS_ENVIRONMENT", "Raw Process"},
      {"env 0x10", [](QdVersionRecord& r) { r.processEnvironment = 0x10; }, "PROCESS_ENVIRONMENT", "Unknown"},

      {"stage 0x1", [](QdVersionRecord& r) { r.developmentStage = 0x41; }, "DEVELOPMENT_STAGE", "Test"},
      {"stage 0x2", [](QdVersionRecord& r) { r.developmentStage = 0x2; }, "DEVELOPMENT_STAGE", "Development"},
      {"stage 0x4", [](QdVersionRecord& r) { r.developmentStage = 0x4; }, "DEVELOPMENT_STAGE", "QA"},
      {"stage 0x8", [](QdVersionRecord& r) { r.developmentStage = 0x8; }, "DEVELOPMENT_STAGE", "Internal"},
      {"stage 0x10", [](QdVersionRecord& r) { r.developmentStage = 0x10; }, "DEVELOPMENT_STAGE", "Alpha test"},
      {"stage 0x60", [](QdVersionRecord& r) { r.developmentStage = 0x60; }, "DEVELOPMENT_STAGE", "Beta test"},
      {"stage 0x80", [](QdVersionRecord& r) { r.developmentStage = 0x80; }, "DEVELOPMENT_STAGE", "Unknown"},

      {"custom build bit", [](QdVersionRecord& r) { r.buildFlags = 1; }, "CUSTOM_BUILD", "1"},
      {"custom build bit alone", [](QdVersionRecord& r) { r.buildFlags = 1; }, "ETC_BUILD", "0"},
      {"etc build bit", [](QdVersionRecord& r) { r.buildFlags = 2; }, "ETC_BUILD", "1"},
      {"etc build bit alone", [](QdVersionRecord& r) { r.buildFlags = 2; }, "CUSTOM_BUILD", "0"},
      {"higher build flags", [](QdVersionRecord& r) { r.buildFlags = 0xFFFFFFFCu; }, "ETC_BUILD", "0"},
      {"test facility 3", [](QdVersionRecord& r) { r.testFacility = 3; }, "TEST_FACILITY", "1"},
      {"build id A", [](QdVersionRecord& r) { r.buildIdChar = 'A'; }, "ETC_BUILD_ID", "A"},
      {"custom text", [](QdVersionRecord& r) { std::strcpy(r.customBuild, "nightly 7"); }, "CUSTOM_BUILD_STRING", "nightly 7"},
      {"largest build", [](QdVersionRecord& r) { r.buildNumber = 4294967295u; }, "BUILD", "4294967295"},
      {"verify version without leading zeros", [](QdVersionRecord& r) { r.verifyVersion = 0x1A; }, "TMODVFYVER", "1A (Direct)"},
      {"guid bytes split 1-1-6",
       [](QdVersionRecord& r) { r.moduleId = QdGuid QD_GUID(0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0); },
       "MODULE_ID", "01020304-0506-0708-09-0a-0b0c0d0e0fa0"},
      {"global order default", [](QdVersionRecord& r) { r.globalConstructOrder = 0xFFFF; }, "GLOBALCNST_ORDER", "DEFAULT"},
      {"workspace order default", [](QdVersionRecord& r) { r.workspaceConstructOrder = 0xFFFF; }, "WSCONST_ORDER", "DEFAULT"},
      {"clean-up order default", [](QdVersionRecord& r) { r.cleanupOrder = 0xFFFF; }, "CLEANUP_ORDER", "DEFAULT"},
      {"order 0xFFFE is a number", [](QdVersionRecord& r) { r.cleanupOrder = 0xFFFE; }, "CLEANUP_ORDER", "65534"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that no change carries over. The nt cases depend on this:
    // they set ntPlatform alone and need the record's own Win32 family to reach the NT table.
    QdVersionRecord r = kVersionRecord;
    c.change(r);
    EXPECT_EQ(answerFor(r, c.key), c.answer);
  }
}

// The limit depends on what is written and not on the key: GLOBALCNST_ORDER needs 8 bytes when it
// answers "DEFAULT" and 10 when it answers a short number.
TEST(VersionQuery, EachKindOfAnswerHasItsOwnSmallestBuffer) {
  struct Case {
    const char* what;
    Change change;
    const char* key;
    uint32_t size;
    std::string answer;  // "<status 1>" when refused
  };
  // A lambda without captures converts to the plain function pointer type Change, so these must
  // not capture anything.
  const auto noChange = [](QdVersionRecord&) {};
  // 0xFFFF is shown as the word DEFAULT; one less, 0xFFFE, is still printed as 65534 in the test
  // above.
  const auto defaultOrder = [](QdVersionRecord& r) { r.globalConstructOrder = 0xFFFF; };
  // The largest 32-bit value has 10 digits and so needs 11 bytes with the terminator, one more
  // than the minimum for numbers.
  const auto largestBuild = [](QdVersionRecord& r) { r.buildNumber = 4294967295u; };
  const auto longNotice = [](QdVersionRecord& r) {
    std::memset(r.notice, 'n', 127);
    r.notice[127] = '\0';
  };
  // All 128 bytes used: the text ends with the field.
  const auto fullNotice = [](QdVersionRecord& r) { std::memset(r.notice, 'n', 128); };
  // The module's own record has a zero character here; a visible one lets answerFor return it as
  // text.
  const auto buildIdA = [](QdVersionRecord& r) { r.buildIdChar = 'A'; };
  // Sizes on both sides of a limit: 127 characters are accepted at 128 and refused at 127,
  // "DEFAULT" at 8 and 7, one character at 2 and 1. The full notice has no terminator in the
  // record, so the reader must stop after 128 characters and add one itself. The empty text still
  // needs one byte, so size 0 is refused.
  const Case cases[] = {
      {"DEFAULT fits in 8", defaultOrder, "GLOBALCNST_ORDER", 8, "DEFAULT"},
      {"DEFAULT not in 7", defaultOrder, "GLOBALCNST_ORDER", 7, "<status 1>"},
      {"a number needs 10 even when short", noChange, "GLOBALCNST_ORDER", 9, "<status 1>"},
      {"a 10-digit number needs 11", largestBuild, "BUILD", 10, "<status 1>"},
      {"a 10-digit number in 11", largestBuild, "BUILD", 11, "4294967295"},
      {"a 127-character text in 128", longNotice, "COPYRIGHT_STRING", 128, std::string(127, 'n')},
      {"a 127-character text not in 127", longNotice, "COPYRIGHT_STRING", 127, "<status 1>"},
      {"a full text field ends with the field", fullNotice, "COPYRIGHT_STRING", 256, std::string(128, 'n')},
      {"a character in 2", buildIdA, "ETC_BUILD_ID", 2, "A"},
      {"a character not in 1", buildIdA, "ETC_BUILD_ID", 1, "<status 1>"},
      {"an empty text not in 0", noChange, "CUSTOM_BUILD_STRING", 0, "<status 1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QdVersionRecord r = kVersionRecord;
    c.change(r);
    // The size is only what the query is told; the buffer behind it has 300 bytes even in the case
    // with size 0.
    EXPECT_EQ(answerFor(r, c.key, c.size), c.answer);
  }
}

}  // namespace
