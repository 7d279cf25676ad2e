// PE code run by the loader: DllMain at attach and detach as the platform
// calls it (__cdecl), a FALSE attach, an entry point of another convention,
// exports called from the host, relocated code reading its own data, and
// DllMain through LoadLibraryW and FreeLibrary.  The images are hand-made
// x86 code.  This runs only where PE code can run (the 32-bit x86 build,
// suite PeRuntimeX86); every other build checks that running code is refused
// by name (suite PeRuntimeUnavailable).
#include <fstream>

#include "../common/device_root.h"
#include "pe_fixture.h"

namespace {

using namespace pe_test;

#if defined(CEOS_PE_RUNTIME) && CEOS_PE_RUNTIME

std::vector<std::pair<std::uint32_t, std::uint32_t>> gEntries;  // (module, reason)

// What the image's DllMain imports: PE code only keeps a 4-byte aligned stack.
extern "C" __attribute__((cdecl, force_align_arg_pointer)) std::uint32_t RecordEntry(
    std::uint32_t module, std::uint32_t reason) {
  gEntries.push_back({module, reason});
  return 0;
}

// A DLL whose DllMain reports (module, reason) through its import of
// coredll.dll!RecordEntry and returns the first word of its .data; it also
// exports Add (a + b) and Answer (the second word of .data).
struct Image {
  Bytes bytes;
  std::uint32_t data;
};
Image Recording(std::uint32_t result, bool popsArguments = false) {
  ImageBuilder b;
  Bytes code = {
      0xFF, 0x74, 0x24, 0x08,                 // push dword [esp+8]   (reason)
      0xFF, 0x74, 0x24, 0x08,                 // push dword [esp+8]   (module)
      0xFF, 0x15, 0,    0,    0,    0,        // call [IAT slot]
      0x83, 0xC4, 0x08,                       // add esp, 8
      0xA1, 0,    0,    0,    0,              // mov eax, [data]
      0xC3,                                   // ret
      0x90, 0x8B, 0x44, 0x24, 0x04,           // Add (24): mov eax, [esp+4]
      0x03, 0x44, 0x24, 0x08,                 //           add eax, [esp+8]
      0xC3,                                   //           ret
      0x90, 0x90, 0x90, 0xA1, 0,    0, 0, 0,  // Answer (36): mov eax, [data+4]
      0xC3,
  };
  if (popsArguments) {  // ret 12, over the padding and Add's first byte
    code[22] = 0xC2;
    code[23] = 0x0C;
    code[24] = 0x00;
  }
  const std::uint32_t text = b.Section(".text", code, kCode);
  Bytes words(8, 0);
  Set32(words, 0, result);
  Set32(words, 4, 42);
  const std::uint32_t data = b.Section(".data", words, kData);
  const auto slots = b.Imports({{"coredll.dll", {"RecordEntry"}}});
  b.Patch32(text + 10, b.imageBase + slots.at("coredll.dll!RecordEntry"));
  b.Patch32(text + 18, b.imageBase + data);
  b.Patch32(text + 37, b.imageBase + data + 4);
  b.Exports("recording.dll", {{"Add", text + 24, ""}, {"Answer", text + 36, ""}});
  b.Relocations({text + 10, text + 18, text + 37});
  b.entry = text;
  return {b.Build(), data};
}

ceos::pe::LoadOptions Running() {
  ceos::pe::LoadOptions options;
  options.resolve = [](std::string_view dll, std::string_view function) -> ceos::pe::Binding {
    if (dll == "coredll.dll" && function == "RecordEntry")
      return {reinterpret_cast<void*>(&RecordEntry), true};
    return {nullptr, dll == "coredll.dll"};
  };
  return options;
}

class PeRuntimeX86 : public PeTest {
 protected:
  void SetUp() override {
    PeTest::SetUp();
    gEntries.clear();
  }
};

TEST_F(PeRuntimeX86, DllMainAttachesAtLoadAndDetachesAtUnload) {
  const Image image = Recording(TRUE);
  const auto r = Load(image.bytes, "recording.dll", Running());
  ASSERT_NE(r.module, nullptr) << r.message;
  const auto base = static_cast<std::uint32_t>(ceos::pe::Info(r.module).base);
  ASSERT_EQ(gEntries.size(), 1u);
  EXPECT_EQ(gEntries[0], std::make_pair(base, std::uint32_t{DLL_PROCESS_ATTACH}));
  Unload(r.module);
  ASSERT_EQ(gEntries.size(), 2u);
  EXPECT_EQ(gEntries[1], std::make_pair(base, std::uint32_t{DLL_PROCESS_DETACH}));
  EXPECT_TRUE(IsFree(base, SizeOfImage(image.bytes)));
}

TEST_F(PeRuntimeX86, AFalseAttachFailsTheLoadAndUnmapsIt) {
  const Image image = Recording(FALSE);
  const auto r = Load(image.bytes, "recording.dll", Running());
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_DLL_INIT_FAILED});
  EXPECT_NE(r.message.find("DllMain(DLL_PROCESS_ATTACH) returned FALSE"), std::string::npos)
      << r.message;
  ASSERT_EQ(gEntries.size(), 1u);
  EXPECT_TRUE(IsFree(gEntries[0].first, SizeOfImage(image.bytes)));
  EXPECT_TRUE(ceos::pe::RegisteredImages().empty());
}

TEST_F(PeRuntimeX86, AnEntryPointThatPopsItsOwnArgumentsIsRefused) {
  const Image image = Recording(TRUE, /*popsArguments=*/true);
  const auto r = Load(image.bytes, "recording.dll", Running());
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_DLL_INIT_FAILED});
  EXPECT_NE(r.message.find("__stdcall"), std::string::npos) << r.message;
  ASSERT_EQ(gEntries.size(), 1u) << "it ran once, and the host's stack survived it";
  EXPECT_TRUE(IsFree(gEntries[0].first, SizeOfImage(image.bytes)));
}

TEST_F(PeRuntimeX86, ExportsRunAsCdeclAndRelocatedCodeReadsItsOwnData) {
  const Image image = Recording(TRUE);
  Occupied taken(kVoltmonBase);
  ASSERT_NE(taken.get(), nullptr);
  const auto r = Load(image.bytes, "recording.dll", Running());
  ASSERT_NE(r.module, nullptr) << r.message;
  ASSERT_NE(ceos::pe::Info(r.module).base, kVoltmonBase);
  using Add = int(__attribute__((cdecl))*)(int, int);
  using Answer = int(__attribute__((cdecl))*)();
  EXPECT_EQ(reinterpret_cast<Add>(ceos::pe::Export(r.module, "Add"))(2, 3), 5);
  EXPECT_EQ(reinterpret_cast<Answer>(ceos::pe::Export(r.module, "Answer"))(), 42);
  Unload(r.module);
}

TEST_F(PeRuntimeX86, LoadLibraryRunsDllMainOncePerModule) {
  const voltmon_test::ScopedDeviceRoot root("pe_runtime");
  {
    const Bytes bytes = Recording(TRUE).bytes;
    std::ofstream(root.path() / "Windows" / "recording.dll", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ceos::pe::SetLibraryOptions(Running());
  HMODULE first = LoadLibraryW(L"recording.dll");
  ASSERT_NE(first, nullptr) << ceos::pe::LastLibraryMessage();
  EXPECT_EQ(LoadLibraryW(L"\\Windows\\recording.dll"), first);
  ASSERT_EQ(gEntries.size(), 1u) << "DllMain runs at the first load only";
  EXPECT_EQ(gEntries[0].first, reinterpret_cast<std::uintptr_t>(first));
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(gEntries.size(), 1u) << "a reference is left";
  EXPECT_TRUE(FreeLibrary(first));
  ASSERT_EQ(gEntries.size(), 2u);
  EXPECT_EQ(gEntries[1].second, std::uint32_t{DLL_PROCESS_DETACH});
}

}  // namespace

#else  // not the x86 build

TEST(PeRuntimeUnavailable, LoadingWithItsCodeIsRefusedByName) {
  ceos::ResetForTest();
  FakeDlls dlls;
  ceos::pe::LoadOptions options;
  options.resolve = dlls.Resolver();  // runEntry stays on
  const auto r = ceos::pe::Load(Voltmon(), "voltmon.dll", options);
  EXPECT_EQ(r.module, nullptr);
  EXPECT_EQ(r.error, DWORD{ERROR_NOT_SUPPORTED});
  EXPECT_NE(r.message.find("needs the 32-bit x86 build"), std::string::npos) << r.message;
  EXPECT_FALSE(ceos::pe::CanRunCode());
  EXPECT_TRUE(IsFree(kVoltmonBase, SizeOfImage(Voltmon())));
}

}  // namespace

#endif
