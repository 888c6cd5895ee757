/*
 * Answers a text key with one value from a version record. queryVersionRecord turns the key into a
 * number, formAnswer builds the text in a local Answer, and fits decides whether the caller's
 * buffer is large enough before a byte is copied. Flag words become words through constant label
 * tables, while numbers, GUIDs and text fields are formatted directly. An Answer carries a length
 * and a kind beside its text, because the text may hold a zero character and the buffer rule
 * differs by kind.
 */
#include "module/version_query.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "module/version_record.h"

namespace qdmm {
namespace {

// Key numbers, in the order of kVersionKeys.
enum VersionKey : int {
  // Numbering starts at 1 because keyNumber returns 0 for an unknown key.
  kCopyrightString = 1,
  kModuleName,
  kMajorVer,
  kMinorVer,
  kMinorEnhance,
  kBaseDevPatch,
  kProdLinePatch,
  kBuild,
  kExecutionForm,
  kOsFamily,
  kPlatform,
  kProcessEnvironment,
  kDevelopmentStage,
  kCustomBuild,
  kEtcBuild,
  kCustomBuildString,
  kEtcBuildId,
  kTestFacility,
  kVendorId,
  kModuleId,
  kTmodVfyVer,
  kGlobalCnstOrder,
  kWsConstOrder,
  kCleanupOrder,
};
// Checks the count only. A new key must go at the same place in this enum and in kVersionKeys, or
// the keys after it get each other's answers.
static_assert(kCleanupOrder == kVersionKeyCount, "one key number per key");

// A label holds when every bit of its mask is set in the flags. Tables are
// tested in order and the first label that holds decides.
struct FlagLabel {
  uint32_t mask;
  const char* label;
};

// Given when no label holds, so unlabelled flags are an answer and not an error.
constexpr const char* kUnknown = "Unknown";

// The combined mask must stay first: flags 0x3 would otherwise stop at 0x1 and answer
// "Single-threaded".
constexpr FlagLabel kExecutionForms[] = {
    {0x3, "Single-threaded & Multi-threaded"},
    {0x1, "Single-threaded"},
    {0x2, "Multi-threaded"},
};

// Not first-match: every family present is listed, in this order.
constexpr FlagLabel kOsFamilies[] = {
    {0x1, "Win32"},
    {0x2, "OS/2"},
    {0x4, "Unix"},
};

// Bit 0x8 has no label.
constexpr FlagLabel kNtPlatforms[] = {
    {0x1, "Intel 386 / NT"},
    {0x2, "Intel 486 / NT"},
    {0x4, "Pentium / NT"},
    {0x10, "DEC Alpha / NT"},
    {0x20, "Mips R3xxx/R4xxx / NT"},
    {0x40, "Sequent / NT"},
    {0x80, "Power PC / NT"},
    {0x100, "NCR / NT"},
    {0xE00, "Microsoft Windows NT"},
    {0x200, "Microsoft Windows 95"},
    {0x400, "Microsoft Windows 98"},
    {0x800, "Microsoft Windows NT"},
};

constexpr FlagLabel kOs2Platforms[] = {
    {0x1, "Intel 386 / OS2"},
    {0x2, "Power PC / WorkPlaceOS"},
};

constexpr FlagLabel kUnixPlatforms[] = {
    {0x1, "SPARC / Solaris"},
    {0x2, "I386 / Solaris"},
    {0x4, "AIX / 6000"},
    {0x8, "AIX / Power PC"},
    {0x10, "AIX / ES9000"},
    {0x20, "Open MVS"},
    {0x40, "DEC Alpha / OSF1"},
    {0x80, "HP UX"},
    {0x100, "SVR4 RAS MP"},
    {0x200, "ICL"},
    {0x400, "DYNIX ptx"},
    {0x800, "DG-UX"},
};

// The platform answer comes from the table of the first family present.
struct PlatformTable {
  uint32_t familyBit;
  // A pointer to member lets the table stay constant while the flags are read from whichever
  // record the caller passes.
  uint32_t QdVersionRecord::*flags;
  std::span<const FlagLabel> labels;
};

constexpr PlatformTable kPlatformTables[] = {
    {0x1, &QdVersionRecord::ntPlatform, kNtPlatforms},
    {0x2, &QdVersionRecord::os2Platform, kOs2Platforms},
    {0x4, &QdVersionRecord::unixPlatform, kUnixPlatforms},
};

// Higher bits are not tested.
constexpr FlagLabel kProcessEnvironments[] = {
    {0x1, "No Dependency"},
    {0x2, "NT Service"},
    {0x4, "DCE Service"},
    {0x8, "Raw Process"},
};

// The lowest set bit wins: 0x60 answers "Beta test", not "Retail".
constexpr FlagLabel kDevelopmentStages[] = {
    {0x1, "Test"},
    {0x2, "Development"},
    {0x4, "QA"},
    {0x8, "Internal"},
    {0x10, "Alpha test"},
    {0x20, "Beta test"},
    {0x40, "Retail"},
};

// Needs all bits of a mask, not just one. With kNtPlatforms, 0xE00 matches the combined entry,
// while 0x600 fails it and stops at 0x200, "Microsoft Windows 95".
const char* firstLabel(std::span<const FlagLabel> table, uint32_t flags) {
  for (const FlagLabel& entry : table)
    if ((flags & entry.mask) == entry.mask) return entry.label;
  return kUnknown;
}

// Each kind of answer has its own rule for the smallest buffer it is written to.
enum class AnswerKind { kText, kNumber, kCharacter, kDefaultOrder };

// Room for the longest answer: a full 128-byte text field of the record.
constexpr size_t kAnswerCapacity = sizeof(QdVersionRecord::customBuild) + 1;

// Holds the text by length: the setters need not write a terminator, and queryVersionRecord adds
// the one the caller sees.
struct Answer {
  AnswerKind kind = AnswerKind::kText;
  size_t length = 0;  // without the terminator
  char text[kAnswerCapacity] = {};
};

// Copies exactly length bytes without a bounds check, so length must not exceed kAnswerCapacity.
void setText(Answer& answer, const char* text, size_t length) {
  answer.kind = AnswerKind::kText;
  answer.length = length;
  std::memcpy(answer.text, text, length);
}

void setText(Answer& answer, const char* text) { setText(answer, text, std::strlen(text)); }

// A text field of the record need not be terminated inside its bytes.
template <size_t N>
void setField(Answer& answer, const char (&field)[N]) {
  // strnlen stops at the field's end, so a field filled to its last byte is taken whole and
  // nothing beyond it is read.
  setText(answer, field, strnlen(field, N));
}

// The format must hold exactly one conversion, for an unsigned long. A negative result from
// snprintf becomes an empty answer.
void setPrinted(Answer& answer, AnswerKind kind, const char* format, unsigned long value) {
  answer.kind = kind;
  int n = std::snprintf(answer.text, sizeof answer.text, format, value);
  answer.length = n > 0 ? static_cast<size_t>(n) : 0;
}

void setNumber(Answer& answer, unsigned long value) {
  setPrinted(answer, AnswerKind::kNumber, "%lu", value);
}

void setOrder(Answer& answer, uint16_t order) {
  // 0xFFFF stands for the default order. The kind is set after setText, which would otherwise
  // leave it as kText.
  if (order == 0xFFFF) {
    setText(answer, "DEFAULT");
    answer.kind = AnswerKind::kDefaultOrder;
  } else {
    setNumber(answer, order);
  }
}

// Joins the labels with single spaces: family 0x5 gives "Win32 Unix", with length 10.
void setOsFamily(Answer& answer, uint32_t family) {
  answer.kind = AnswerKind::kText;
  answer.length = 0;
  for (const FlagLabel& entry : kOsFamilies) {
    if ((family & entry.mask) == 0) continue;
    // Length is still 0 before the first label, so no space leads the text.
    if (answer.length != 0) answer.text[answer.length++] = ' ';
    size_t n = std::strlen(entry.label);
    std::memcpy(answer.text + answer.length, entry.label, n);
    answer.length += n;
  }
  // Reached with no known family bit set, for example 0x8.
  if (answer.length == 0) setText(answer, kUnknown);
}

void setPlatform(Answer& answer, const QdVersionRecord& record) {
  for (const PlatformTable& table : kPlatformTables) {
    // The first family present decides alone. Family 0x5 reads only ntPlatform, and if no label
    // holds there the answer is "Unknown" even when unixPlatform has one.
    if ((record.osFamily & table.familyBit) != 0) {
      setText(answer, firstLabel(table.labels, record.*table.flags));
      return;
    }
  }
  setText(answer, kUnknown);
}

// "%02x" over each byte, the eight bytes split 1-1-6.
void setGuid(Answer& answer, const QdGuid& g) {
  // The text is 37 characters long, 32 hex digits and 5 dashes, so as kText it needs a buffer of
  // at least 38 bytes.
  answer.kind = AnswerKind::kText;
  int n = std::snprintf(answer.text, sizeof answer.text,
                        "%08x-%04x-%04x-%02x-%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2,
                        g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                        g.data4[5], g.data4[6], g.data4[7]);
  answer.length = n > 0 ? static_cast<size_t>(n) : 0;
}

void formAnswer(const QdVersionRecord& r, int key, Answer& answer) {
  // There is no default case: keyNumber yields 1 to 24 for known keys, and queryVersionRecord
  // turns 0 away beforehand.
  switch (key) {
    case kCopyrightString: setField(answer, r.notice); break;
    case kModuleName: setField(answer, r.moduleName); break;
    case kMajorVer: setNumber(answer, r.majorVersion); break;
    case kMinorVer: setNumber(answer, r.minorVersion); break;
    case kMinorEnhance: setNumber(answer, r.minorEnhancement); break;
    case kBaseDevPatch: setNumber(answer, r.baseDevPatch); break;
    case kProdLinePatch: setNumber(answer, r.prodLinePatch); break;
    case kBuild: setNumber(answer, r.buildNumber); break;
    case kExecutionForm: setText(answer, firstLabel(kExecutionForms, r.executionForm)); break;
    case kOsFamily: setOsFamily(answer, r.osFamily); break;
    case kPlatform: setPlatform(answer, r); break;
    case kProcessEnvironment: setText(answer, firstLabel(kProcessEnvironments, r.processEnvironment)); break;
    case kDevelopmentStage: setText(answer, firstLabel(kDevelopmentStages, r.developmentStage)); break;
    case kCustomBuild: setNumber(answer, r.buildFlags & 0x1u); break;
    // Bit 1 of the word whose bit 0 answers kCustomBuild; the shift makes the answer 0 or 1.
    case kEtcBuild: setNumber(answer, (r.buildFlags >> 1) & 0x1u); break;
    case kCustomBuildString: setField(answer, r.customBuild); break;
    case kEtcBuildId:
      // The character itself, which may be the zero character.
      answer.kind = AnswerKind::kCharacter;
      answer.text[0] = r.buildIdChar;
      // Length is 1 even for the zero character, which the caller then sees as an empty string.
      answer.length = 1;
      break;
    case kTestFacility: setNumber(answer, r.testFacility & 0x1u); break;
    case kVendorId: setGuid(answer, r.vendorId); break;
    case kModuleId: setGuid(answer, r.moduleId); break;
    // Hexadecimal with a suffix, yet it follows the buffer rule for numbers.
    case kTmodVfyVer: setPrinted(answer, AnswerKind::kNumber, "%lX (Direct)", r.verifyVersion); break;
    case kGlobalCnstOrder: setOrder(answer, r.globalConstructOrder); break;
    case kWsConstOrder: setOrder(answer, r.workspaceConstructOrder); break;
    case kCleanupOrder: setOrder(answer, r.cleanupOrder); break;
  }
}

// The strict comparison leaves room for the terminator.
bool fits(const Answer& answer, uint32_t size) {
  switch (answer.kind) {
    case AnswerKind::kText: return answer.length < size;
    // A number needs 10 bytes however short it is: "7" is refused at size 9. A ten-digit number
    // needs 11.
    case AnswerKind::kNumber: return size >= 10 && answer.length < size;
    case AnswerKind::kCharacter: return size >= 2;
    // "DEFAULT" is 7 characters and its terminator makes 8.
    case AnswerKind::kDefaultOrder: return size >= 8;
  }
  return false;
}

// 1-based key number, or 0 for an unknown key.
int keyNumber(const char* key) {
  for (int i = 0; i < kVersionKeyCount; ++i)
    if (std::strcmp(key, kVersionKeys[i]) == 0) return i + 1;
  return 0;
}

}  // namespace

QdStatus queryVersionRecord(const QdVersionRecord& record, const char* key, char* buffer,
                            uint32_t size) {
  if (key == nullptr || buffer == nullptr) return 1;
  int number = keyNumber(key);
  if (number == 0) return 1;
  Answer answer;
  formAnswer(record, number, answer);
  // Tested before anything is written, so a refused call leaves the buffer as it was.
  if (!fits(answer, size)) return 1;
  // Copied by length, since a string copy would stop at a zero character inside the answer.
  std::memcpy(buffer, answer.text, answer.length);
  buffer[answer.length] = '\0';
  return 0;
}

}  // namespace qdmm

// C linkage keeps the name unmangled, so it can be looked up as plain modverQuery.
extern "C" QdStatus modverQuery(const char* key, char* buffer, uint32_t size) {
  return qdmm::queryVersionRecord(qdmm::kVersionRecord, key, buffer, size);
}
