// The records that cross the boundary and the functions that take them, as
// the device compiler laid them out in the PE's ABI (probe/abi_facts.cpp,
// read back from its object) against the host's own compilation of the same
// list (abi_facts.h): sizes, alignments and offsets of the records, the
// critical section's storage, each import's bytes of arguments.
#include <ceos/pe.h>
#include <ceseam/afxwin.h>
#include <ceseam/platform.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "../devicebuild/devicebuild.h"
#include "abi_facts.h"

#if defined(PE_ABI_FACTS_OBJ)
namespace {

struct Fact {
  std::string name;
  unsigned host;
};

#define PE_ABI_HOST_SIZE(type) {#type " size", sizeof(type)}, {#type " alignment", alignof(type)},
#define PE_ABI_HOST_RECORD(type, field) {#type "." #field, offsetof(type, field)},

const std::vector<Fact> kRecords = {PE_ABI_RECORD_FACTS(PE_ABI_HOST_RECORD, PE_ABI_HOST_SIZE)};
const std::vector<Fact> kPointerRecords = {
    PE_ABI_POINTER_FACTS(PE_ABI_HOST_RECORD, PE_ABI_HOST_SIZE)};

struct Function {
  const char* dll;
  const char* name;
};
#define PE_ABI_HOST_FUNCTION(dll, name) {#dll, #name},
const std::vector<Function> kFunctions = {PE_ABI_FUNCTION_FACTS(PE_ABI_HOST_FUNCTION)};

// The words of the device object's .abifact section, in order.
std::vector<unsigned> DeviceFacts() {
  const std::string command = std::string(PE_READOBJ) + " --hex-dump=.abifact " + PE_ABI_FACTS_OBJ;
  const devicebuild::CommandResult run = devicebuild::RunCommand(command);
  EXPECT_EQ(run.status, 0) << command << ": " << run.output;
  std::vector<unsigned char> bytes;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0x", 0) != 0) continue;
    // "0x00000000 01000000 02000000 ... ........": up to four groups of
    // bytes in file order, then the same bytes as text.
    std::istringstream words(line);
    std::string word;
    words >> word;  // the offset
    for (int group = 0; group < 4 && words >> word; ++group) {
      if (word.size() % 2 != 0 ||
          word.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        break;
      for (std::size_t i = 0; i + 1 < word.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(word.substr(i, 2), nullptr, 16)));
    }
  }
  std::vector<unsigned> facts;
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4)
    facts.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                    static_cast<unsigned>(bytes[i + 3]) << 24);
  return facts;
}

class PeAbiFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = DeviceFacts();
    ASSERT_EQ(device_.size(), kRecords.size() + kPointerRecords.size() + 1 + kFunctions.size())
        << "the device object's facts do not follow abi_facts.h";
  }
  unsigned Device(std::size_t i) const { return device_[i]; }
  std::vector<unsigned> device_;
};

TEST_F(PeAbiFacts, RecordsWithoutPointersHaveOneLayoutInBothAbis) {
  for (std::size_t i = 0; i < kRecords.size(); ++i)
    EXPECT_EQ(kRecords[i].host, Device(i)) << kRecords[i].name;
}

TEST_F(PeAbiFacts, RecordsHoldingPointersHaveOneLayoutOnA32BitHost) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit host's pointers are not the PE's";
  for (std::size_t i = 0; i < kPointerRecords.size(); ++i)
    EXPECT_EQ(kPointerRecords[i].host, Device(kRecords.size() + i)) << kPointerRecords[i].name;
}

TEST_F(PeAbiFacts, TheHostsCriticalSectionFitsInThePesOnA32BitHost) {
  const unsigned pe = Device(kRecords.size() + kPointerRecords.size());
  EXPECT_EQ(pe, 20u) << "the stand-in winbase.h's CRITICAL_SECTION";
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit host keeps a 64-bit pointer in it";
  EXPECT_LE(sizeof(CRITICAL_SECTION), pe);
  EXPECT_LE(alignof(CRITICAL_SECTION), 4u);
}

TEST_F(PeAbiFacts, EachImportTakesTheArgumentsTheStandInDeclares) {
  EXPECT_NE(GetDesktopWindow(), nullptr);  // the window functions' library is loaded
  const std::size_t first = kRecords.size() + kPointerRecords.size() + 1;
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    const ceos::pe::HostExport* e = ceos::pe::FindHostExport(kFunctions[i].dll, kFunctions[i].name);
    ASSERT_NE(e, nullptr) << kFunctions[i].name;
    EXPECT_EQ(e->argumentBytes, Device(first + i))
        << kFunctions[i].dll << "!" << kFunctions[i].name;
  }
}

}  // namespace
#endif
