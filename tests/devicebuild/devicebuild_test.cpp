// The device build's products, read back: every guarded function of the
// deliverables keeps its exception filter and registers the x86 SEH handler
// in the optimised objects; voltmon.dll is a Windows CE DLL that exports the
// entry points by their plain names and imports only the documented
// functions of the platform's DLLs; the installer's resources sit in a PE
// resource directory as the device expects them.
#include "devicebuild.h"

namespace devicebuild {
namespace {

#ifndef DEVICE_BUILD_CHECK
// Without DEVICE_BUILD_CHECK this is the only test compiled here, and it reports a skip, not a
// pass, so a run without the tools is not taken for a checked build.
TEST(DeviceBuild, ToolsPresent) {
  GTEST_SKIP() << "clang, lld-link, llvm-dlltool, llvm-rc, llvm-readobj or llvm-nm is missing: "
                  "the device build is not checked";
}
#else

// ---- the objects ----------------------------------------------------------

// The functions of a source file with the number of GUARD_TRY blocks in each:
// a definition is a `{` at file level after a declarator with a parameter
// list, named by the identifier before the list's `(`.
std::map<std::string, int> GuardsPerFunction(const std::string& text) {
  // One pass over the characters. Comments, preprocessor lines and literals are consumed first, so
  // a brace or a GUARD_TRY inside them reaches neither the depth count nor the guard count. An
  // entry appears only at a function's first guard; functions without one stay out of the map, as
  // they do in FiltersPerFunction, so that the two maps can be compared directly.
  std::map<std::string, int> guards;
  std::string declarator, current;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // find leaves i on the star; the increment below and the loop's own step over the slash. An
      // unterminated comment ends the scan with the counts so far.
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
      continue;
    }
    if ((c == '/' && i + 1 < text.size() && text[i + 1] == '/') ||
        (c == '#' && (i == 0 || text[i - 1] == '\n'))) {
      // Stops on the newline itself, which the loop's increment then passes. The next character
      // therefore still sees a newline before it, as the test for a # in the first column needs.
      while (i < text.size() && text[i] != '\n') {
        // A preprocessor line may go on after a backslash.
        if (c == '#' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        ++i;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      // A backslash takes the next character with it, so an escaped quote does not end the
      // literal.
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    // Only guards inside a body count. Adding 8 here and 1 in the loop header passes the nine
    // letters of GUARD_TRY.
    if (depth > 0 && text.compare(i, 9, "GUARD_TRY") == 0) {
      ++guards[current];
      i += 8;
      continue;
    }
    if (c == '{') {
      // Only the outermost brace names a function; nested blocks raise the depth and keep counting
      // for the same one, which is how One in the test below reaches 2.
      if (depth++ == 0) {
        // A block without a parameter list, such as a struct or an initialiser, leaves the name
        // empty. Its guards gather under the empty key, which is erased at the end.
        current.clear();
        const auto paren = declarator.find('(');
        if (paren != std::string::npos) {
          std::size_t end = paren;
          while (end > 0 && std::isspace(static_cast<unsigned char>(declarator[end - 1]))) --end;
          // Walks back from the parenthesis over identifier characters. "BOOL
          // CPatchDlg::OnInitDialog()" stops at the colon and gives OnInitDialog, without the
          // class, which is also the part FiltersPerFunction takes from a filter's symbol.
          std::size_t begin = end;
          while (begin > 0 && (std::isalnum(static_cast<unsigned char>(declarator[begin - 1])) ||
                               declarator[begin - 1] == '_'))
            --begin;
          current = declarator.substr(begin, end - begin);
        }
      }
      continue;
    }
    if (c == '}') {
      // The depth test keeps a stray closing brace from taking the depth below zero. Clearing the
      // declarator at the end of a body lets the next function start with an empty one.
      if (depth > 0 && --depth == 0) declarator.clear();
      continue;
    }
    if (depth == 0) {
      // A semicolon at file level ends a prototype or a variable. Kept, its text would put an
      // earlier parenthesis before the next function's own and give that function the wrong name.
      if (c == ';')
        declarator.clear();
      else
        declarator += c;
    }
  }
  guards.erase("");
  return guards;
}

TEST(DeviceBuild, GuardCountingReadsFunctionsAndSkipsCommentsAndStrings) {
  const std::string text =
      "/* GUARD_TRY in a comment */\n"
      "#define X(a) \\\n  GUARD_TRY\n"
      "static int One(int a) {\n  GUARD_TRY x; GUARD_EXCEPT GUARD_END\n"
      "  { GUARD_TRY y; GUARD_EXCEPT GUARD_END }\n}\n"
      "const char *s = \"GUARD_TRY\";\n"
      "BOOL CPatchDlg::OnInitDialog()\n{\n  // GUARD_TRY\n  return TRUE;\n}\n"
      "int Two(void)\n{\n  GUARD_TRY z; GUARD_EXCEPT GUARD_END\n}\n";
  // OnInitDialog is absent because its only GUARD_TRY is in a comment; the ones in the macro and
  // the string are not counted either.
  const std::map<std::string, int> expected = {{"One", 2}, {"Two", 1}};
  EXPECT_EQ(GuardsPerFunction(text), expected);
}

// Names exactly as the object's symbol table spells them, decoration included.
struct ObjectSymbols {
  std::set<std::string> defined;
  std::set<std::string> undefined;
};

ObjectSymbols Symbols(const std::string& object) {
  const CommandResult nm = RunCommand(Quote(DEVICE_NM) + " " + Quote(object));
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result cannot do. After a failure the caller goes on with whatever was printed.
  EXPECT_EQ(nm.status, 0) << nm.output;
  ObjectSymbols symbols;
  for (const std::string& line : Lines(nm.output)) {
    const std::vector<std::string> w = Words(line);
    // An undefined symbol has no address, so its line is "U name"; a defined one is "address type
    // name". Lines of another shape are ignored.
    if (w.size() == 2 && w[0] == "U")
      symbols.undefined.insert(w[1]);
    else if (w.size() == 3)
      symbols.defined.insert(w[2]);
  }
  return symbols;
}

// The functions that own filter functions, with how many each owns: the
// compiler names the filter of a function's n-th __try "?filt$n@0@Name@...".
std::map<std::string, int> FiltersPerFunction(const ObjectSymbols& symbols) {
  std::map<std::string, int> filters;
  for (const std::string& name : symbols.defined) {
    if (name.rfind("?filt$", 0) != 0) continue;
    // For "?filt$0@0@One@@" the separator is at 7, the name starts at 10 and ends before the @ at
    // 13, giving One. A second guard in One has its own symbol with another number, so the count
    // becomes 2.
    const auto owner = name.find("@0@");
    if (owner == std::string::npos) continue;
    const auto end = name.find('@', owner + 3);
    ++filters[name.substr(owner + 3, end - owner - 3)];
  }
  return filters;
}

std::vector<std::pair<std::string, std::string> > Manifest() {
  std::vector<std::pair<std::string, std::string> > entries;
  for (const std::string& line : Lines(ReadFile(DEVICE_MANIFEST))) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return entries;
}

TEST(DeviceBuild, EveryGuardedFunctionKeepsItsFilterAndTheSehHandler) {
  const auto manifest = Manifest();
  // An empty manifest would let the loop below pass without checking anything.
  ASSERT_FALSE(manifest.empty());
  int guarded = 0;
  for (const auto& [source, object] : manifest) {
    SCOPED_TRACE(source);
    const std::map<std::string, int> guards = GuardsPerFunction(ReadFile(source));
    const ObjectSymbols symbols = Symbols(object);
    // Equality works both ways: a guard whose filter was optimised away fails, and so does a
    // filter with no GUARD_TRY in the source.
    EXPECT_EQ(FiltersPerFunction(symbols), guards)
        << "each __try of a function must keep its filter in " << object;
    if (!guards.empty()) {
      // The handler comes from the runtime, so an object that registers it refers to it as an
      // undefined symbol. Either version will do.
      EXPECT_TRUE(symbols.undefined.count("__except_handler3") ||
                  symbols.undefined.count("__except_handler4"))
          << object << " registers no x86 SEH handler";
    }
    // Adds functions, not blocks: a function with two guards counts once.
    guarded += static_cast<int>(guards.size());
  }
  // The frame's IOCTL paths, the status cache, Init's context probe and the
  // installer's ROM search are all guarded.
  EXPECT_GE(guarded, 9);
}

// ---- the stall ----------------------------------------------------------------

// Whether the disassembly of one function (llvm-objdump's lines "addr: insn
// target <sym+off>") holds a jump back to an earlier address of itself.
bool LoopsBack(const std::string& disassembly) {
  for (const std::string& line : Lines(disassembly)) {
    const std::vector<std::string> words = Words(line);
    if (words.size() < 3 || words[0].back() != ':' || words[1].empty() || words[1][0] != 'j')
      continue;
    const unsigned long at = std::stoul(words[0], nullptr, 16);
    const unsigned long target = std::stoul(words[2], nullptr, 16);
    if (target < at) return true;
  }
  return false;
}

// The link's cold start waits for the codec with a pure instruction loop; an
// optimiser that sees the loop do nothing may drop it, and the device build's
// compiler did (the stall was a bare return, so the codec was never ready at
// the first sampling).  The stall must stay a loop.
TEST(DeviceBuild, TheColdStartStallStaysALoop) {
  std::string object;
  for (const auto& [source, obj] : Manifest())
    if (source.ends_with("driver/aclink/hwmap.cpp")) object = obj;
  ASSERT_FALSE(object.empty());
  const CommandResult run =
      RunCommand(Quote(DEVICE_OBJDUMP) + " -d --no-show-raw-insn --disassemble-symbols=" +
                 Quote("?SpinDelay@@YAXK@Z") + " " + Quote(object));
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_NE(run.output.find("SpinDelay"), std::string::npos) << run.output;
  EXPECT_TRUE(LoopsBack(run.output)) << run.output;
  // The check itself: a function that only returns has no loop.
  EXPECT_FALSE(LoopsBack("00000380 <f>:\n     380:      \tretl\n"));
  EXPECT_TRUE(LoopsBack("     3f0:      \tjne\t0x3e0 <f+0x30>\n"));
}

// ---- the calling convention -------------------------------------------------

// On x86 the platform's functions and the callbacks it makes are __cdecl
// (platform/include/windef.h gives the evidence).  A symbol says otherwise
// when it is a C name decorated _Name@N (__stdcall) or @Name@N (__fastcall),
// or a C++ name whose demangled form says __stdcall, __fastcall or
// __vectorcall (a function, or a pointer to one).  Member functions are
// __thiscall: the framework's, compiled by the same compiler.
std::vector<std::string> NotCdecl(const ObjectSymbols& symbols) {
  std::vector<std::string> found;
  std::vector<std::string> mangled;
  auto decorated = [](const std::string& name, char lead) {
    const auto at = name.rfind('@');
    return name.size() > 2 && name[0] == lead && at != std::string::npos && at > 1 &&
           at + 1 < name.size() &&
           name.find_first_not_of("0123456789", at + 1) == std::string::npos &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_",
                                  1) == at;
  };
  for (const std::set<std::string>* names : {&symbols.defined, &symbols.undefined})
    for (const std::string& name : *names) {
      // The compiler's own constants (__real@40000000, a double) are no
      // functions.
      if (name.rfind("__real@", 0) == 0 || name.rfind("__xmm@", 0) == 0) continue;
      if (decorated(name, '_') || decorated(name, '@')) found.push_back(name);
      if (name.rfind('?', 0) == 0) mangled.push_back(name);
    }
  if (mangled.empty()) return found;
  const std::filesystem::path list =
      std::filesystem::temp_directory_path() / ("devicebuild_names_" + std::to_string(::getpid()));
  {
    std::ofstream out(list);
    for (const std::string& name : mangled) out << name << "\n";
  }
  // Names that are not functions' (string literals, filters) do not
  // demangle: undname says so on standard error and fails, which is no
  // concern here.
  const CommandResult undname =
      RunCommand(std::string("(").append(Quote(DEVICE_UNDNAME)) + " < " + Quote(list.string()) +
                 " 2>/dev/null)");
  std::filesystem::remove(list);
  // Each name, then its demangled form (empty when there is none), then an
  // empty line.
  const std::vector<std::string> lines = Lines(undname.output);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].empty() || lines[i][0] != '?') continue;
    const std::string& plain = lines[i + 1];
    for (const char* convention : {"__stdcall", "__fastcall", "__vectorcall"})
      if (plain.find(convention) != std::string::npos)
        found.push_back(lines[i] + " (" + plain + ")");
  }
  return found;
}

TEST(DeviceBuild, EveryFunctionOfTheDeliverablesIsCdeclAsThePlatformCallsIt) {
  const auto manifest = Manifest();
  ASSERT_FALSE(manifest.empty());
  std::set<std::string> all;
  for (const auto& [source, object] : manifest) {
    SCOPED_TRACE(source);
    const ObjectSymbols symbols = Symbols(object);
    EXPECT_EQ(NotCdecl(symbols), std::vector<std::string>()) << object;
    all.insert(symbols.defined.begin(), symbols.defined.end());
    all.insert(symbols.undefined.begin(), symbols.undefined.end());
  }
  // The names the convention shows in: the DLL entry, a stream entry, an
  // import and the resume thread's start routine, all plain.
  for (const char* name :
       {"_DllMain", "_IOControl", "_CreateThread", "?ResumeThreadProc@@YAKPAX@Z"})
    EXPECT_TRUE(all.count(name)) << name;
  // The check itself sees the decorations it refuses.
  ObjectSymbols wrong;
  wrong.undefined = {"_CloseHandle@4", "?ResumeThreadProc@@YGKPAX@Z", "@Fast@8", "_plain",
                     "@feat.00"};
  EXPECT_EQ(NotCdecl(wrong).size(), 3u);
}

TEST(DeviceBuild, TheImportLibrariesNameEachFunctionPlainlyAsItsDefDoes) {
  std::map<std::string, std::set<std::string> > defs;
  for (const char* dll : {"coredll", "ceddk"}) {
    const std::vector<std::string> names =
        DefExports(kSource / "tests/devicebuild/platform/lib" / (std::string(dll) + ".def"));
    defs[dll] = std::set<std::string>(names.begin(), names.end());
  }
  // The device build makes them beside the driver's image, in lib/.
  const std::filesystem::path libs = std::filesystem::path(DEVICE_DLL).parent_path() / "lib";
  for (const auto& [stem, names] : defs) {
    SCOPED_TRACE(stem);
    std::set<std::string> imported;
    for (const std::string& symbol : Symbols((libs / (stem + ".lib")).string()).defined)
      if (symbol.rfind("__imp__", 0) == 0) imported.insert(symbol.substr(7));
    EXPECT_EQ(imported, names) << "a name with an @N suffix is a __stdcall one";
  }
}

// ---- the driver's image ---------------------------------------------------

std::string ReadObj(const std::string& options, const std::string& image) {
  // The options go to the shell unquoted, so one string may carry several; the paths are quoted.
  const CommandResult run = RunCommand(Quote(DEVICE_READOBJ) + " " + options + " " + Quote(image));
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

// "Key: value" fields of llvm-readobj's output, first occurrence of each.
std::map<std::string, std::string> Fields(const std::string& output) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Lines(output)) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // emplace leaves an existing key alone, which keeps the first value when a later section
    // repeats a field name.
    fields.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 2)));
  }
  return fields;
}

// The address stays as the hexadecimal text the tool prints; whoever compares it converts it.
struct Export {
  std::string name;
  std::string rva;
};

std::vector<Export> Exports(const std::string& image) {
  std::vector<Export> exports;
  for (const std::string& line : Lines(ReadObj("--coff-exports", image))) {
    const std::string t = Trim(line);
    // A Name line opens a record and the RVA line after it fills that record in; an RVA before the
    // first name is ignored.
    if (t.rfind("Name:", 0) == 0) exports.push_back({Trim(t.substr(5)), ""});
    if (t.rfind("RVA:", 0) == 0 && !exports.empty()) exports.back().rva = Trim(t.substr(4));
  }
  return exports;
}

TEST(DeviceBuild, DriverExportsItsEntryPointsByPlainNameAsTheDefNamesThem) {
  std::set<std::string> names;
  for (const Export& e : Exports(DEVICE_DLL))
    if (!e.name.empty()) names.insert(e.name);
  for (const std::string& entry : kEntryPoints) EXPECT_TRUE(names.count(entry)) << entry;
  const std::vector<std::string> def = DefExports(kSource / "driver/frame/voltmon.def");
  // The sets must match exactly, so an export missing from the .def fails too. DefExports cuts
  // names at the @, so a name exported with its argument size would not match.
  EXPECT_EQ(names, std::set<std::string>(def.begin(), def.end()));
  EXPECT_EQ(DefLibrary(kSource / "driver/frame/voltmon.def"), "voltmon");
}

TEST(DeviceBuild, DriverImportsOnlyDocumentedFunctionsOfThePlatformsDlls) {
  // The documented functions of each platform DLL: the .def lists its
  // import library is made from.
  std::map<std::string, std::set<std::string> > documented;
  for (const char* dll : {"coredll", "ceddk"}) {
    const auto def = kSource / "tests/devicebuild/platform/lib" / (std::string(dll) + ".def");
    const std::vector<std::string> names = DefExports(def);
    documented[DefLibrary(def)] = std::set<std::string>(names.begin(), names.end());
  }
  std::map<std::string, std::set<std::string> > imports;
  std::string dll;
  for (const std::string& line : Lines(ReadObj("--coff-imports", DEVICE_DLL))) {
    const std::string t = Trim(line);
    if (t.rfind("Name:", 0) == 0) dll = Trim(t.substr(5));
    if (t.rfind("Symbol:", 0) == 0) {
      std::string symbol = Trim(t.substr(7));
      imports[dll].insert(symbol.substr(0, symbol.find(' ')));
    }
  }
  ASSERT_FALSE(imports.empty());
  for (const auto& [from, symbols] : imports) {
    ASSERT_TRUE(documented.count(from)) << "imports from " << from;
    for (const std::string& symbol : symbols)
      EXPECT_TRUE(documented[from].count(symbol)) << from << "!" << symbol;
  }
  // What the driver cannot do without.
  for (const char* needed : {"OpenEventW", "CreateThread", "VirtualCopy", "CeSetPowerOnEvent",
                             "OpenDeviceKey", "SetSystemPowerState"})
    EXPECT_TRUE(imports["coredll.dll"].count(needed)) << needed;
  EXPECT_TRUE(imports["ceddk.dll"].count("READ_REGISTER_ULONG"));
}

TEST(DeviceBuild, DriverIsAWindowsCeDllEnteredAtDllMainWithSeh) {
  const std::string headers = ReadObj("--file-headers", DEVICE_DLL);
  const auto fields = Fields(headers);
  EXPECT_EQ(fields.at("Machine"), "IMAGE_FILE_MACHINE_I386 (0x14C)");
  EXPECT_NE(headers.find("IMAGE_FILE_DLL"), std::string::npos);
  EXPECT_EQ(fields.at("Subsystem"), "IMAGE_SUBSYSTEM_WINDOWS_CE_GUI (0x9)");
  // The handlers of the guards must be allowed to run.
  EXPECT_EQ(headers.find("IMAGE_DLL_CHARACTERISTICS_NO_SEH"), std::string::npos);
  std::string dllMain;
  for (const Export& e : Exports(DEVICE_DLL))
    if (e.name == "DllMain") dllMain = e.rva;
  ASSERT_FALSE(dllMain.empty());
  EXPECT_EQ(std::stoul(fields.at("AddressOfEntryPoint"), nullptr, 16),
            std::stoul(dllMain, nullptr, 16));
}

// ---- the installer's resources --------------------------------------------

struct Resource {
  std::string type;  // "DIALOG (ID 5)"
  std::string name;  // "(ID 102)"
  std::string language;
  std::vector<unsigned char> data;
};

// The listing nests type, name and language, so the last type and name seen are remembered and
// each Language line starts a new resource under them. The data lines that follow belong to the
// resource added last.
std::vector<Resource> Resources(const std::string& image) {
  std::vector<Resource> resources;
  std::string type, name;
  bool inData = false;
  for (const std::string& line : Lines(ReadObj("--coff-resources", image))) {
    const std::string t = Trim(line);
    auto field = [&](const char* key) {
      const std::string k = std::string(key) + ": ";
      if (t.rfind(k, 0) != 0) return std::string();
      std::string v = t.substr(k.size());
      // A line that opens a nested block ends in a bracket: "Type: DIALOG (ID 5) [" gives "DIALOG
      // (ID 5)".
      if (!v.empty() && v.back() == '[') v.pop_back();
      return Trim(v);
    };
    if (!field("Type").empty()) type = field("Type");
    if (!field("Name").empty()) name = field("Name");
    if (!field("Language").empty()) resources.push_back({type, name, field("Language"), {}});
    if (t == "Data (") {
      inData = true;
      continue;
    }
    // Has to come before the byte parsing below, or the closing parenthesis would be read as data.
    if (t == ")") inData = false;
    if (inData && !resources.empty()) {
      // "0000: C000C890 ...  |text|": groups of bytes in file order.
      const auto colon = t.find(':');
      const auto bar = t.find('|');
      // Only the text between the offset's colon and the bar is hexadecimal. The group C000C890
      // becomes the bytes C0 00 C8 90, which Dword reads as 0x90C800C0, the style checked below.
      for (const std::string& group : Words(t.substr(colon + 1, bar - colon - 1)))
        for (std::size_t i = 0; i + 1 < group.size(); i += 2)
          resources.back().data.push_back(
              static_cast<unsigned char>(std::stoul(group.substr(i, 2), nullptr, 16)));
    }
  }
  return resources;
}

const Resource* Find(const std::vector<Resource>& all, const std::string& type,
                     const std::string& name) {
  // The result points into the caller's vector and is valid only as long as that is. The language
  // is not compared; the first match wins.
  for (const Resource& r : all)
    if (r.type == type && r.name == name) return &r;
  return nullptr;
}

std::uint32_t Dword(const std::vector<unsigned char>& b, std::size_t at) {
  // Little-endian. The top byte is widened to unsigned before its shift, since a value such as
  // 0x90 would not fit a signed int there. The caller makes sure that four bytes exist from the
  // offset on.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(DeviceBuild, InstallerImageHoldsTheDialogTheIconGroupAndTheVersionBlock) {
  const std::vector<Resource> all = Resources(DEVICE_RES_IMAGE);
  const Resource* dialog = Find(all, "DIALOG (ID 5)", "(ID 102)");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->language, "(ID 1033)");
  // A standard template: style, extended style, item count.
  ASSERT_GE(dialog->data.size(), 10u);
  EXPECT_EQ(Dword(dialog->data, 0), 0x90C800C0u);
  EXPECT_EQ(Dword(dialog->data, 4), 0x80040000u);
  EXPECT_EQ(dialog->data[8] | dialog->data[9] << 8, 3);

  const Resource* icons = Find(all, "GROUP_ICON (ID 14)", "(ID 128)");
  ASSERT_NE(icons, nullptr);
  EXPECT_EQ(icons->language, "(ID 1028)");
  // The group's header counts its images: 32x32 and 16x16.
  ASSERT_GE(icons->data.size(), 6u);
  EXPECT_EQ(icons->data[4] | icons->data[5] << 8, 2);
  // Each image is a resource of its own beside the group, so the group's count is checked against
  // the images really present.
  int images = 0;
  for (const Resource& r : all) images += r.type == "ICON (ID 3)";
  EXPECT_EQ(images, 2);

  const Resource* version = Find(all, "VERSIONINFO (ID 16)", "(ID 1)");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->language, "(ID 1033)");
}

// ---- the tool that marks an image as a CE program --------------------------

class CeSubsystemTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("pe-ce-subsystem-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  CommandResult Tool(const std::filesystem::path& in, const std::filesystem::path& out) {
    return RunCommand(Quote(PE_CE_SUBSYSTEM) + " " + Quote(in.string()) + " " +
                      Quote(out.string()));
  }
  std::filesystem::path dir_;
};

TEST_F(CeSubsystemTool, RefusesWhatIsNotAnX86PeImageAndWritesNothing) {
  const auto in = dir_ / "not-pe.bin";
  // These 20 bytes have the MZ mark but end before offset 60, where the position of the PE header
  // would be. The temporary stream closes at the end of the statement, so the file is complete
  // when the tool opens it.
  std::ofstream(in) << "MZ but nothing after";
  const auto out = dir_ / "out.dll";
  const CommandResult run = Tool(in, out);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("not a PE image"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(CeSubsystemTool, RefusesToWriteOverItsInput) {
  const auto in = dir_ / "copy.dll";
  // Works on a copy, so a tool that did write would not damage the DLL the other tests read.
  std::filesystem::copy_file(DEVICE_DLL, in);
  const std::string before = ReadFile(in);
  const CommandResult run = Tool(in, in);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("OUTPUT is INPUT"), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(in), before);
}

TEST_F(CeSubsystemTool, ChangesOnlyTheSubsystemField) {
  const auto out = dir_ / "marked.dll";
  ASSERT_EQ(Tool(DEVICE_LINKED_DLL, out).status, 0);
  const std::string linked = ReadFile(DEVICE_LINKED_DLL);
  const std::string marked = ReadFile(out);
  // Fatal because the loop below indexes both files by the length of the first.
  ASSERT_EQ(marked.size(), linked.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < linked.size(); ++i)
    if (linked[i] != marked[i]) changed.push_back(i);
  // The linker's GUI subsystem (2) became the CE one (9), at offset 68 of the
  // PE32 optional header, 24 bytes after the PE signature.
  const std::size_t pe = Dword(std::vector<unsigned char>(linked.begin(), linked.begin() + 64), 60);
  // The 24 bytes are the 4-byte signature and the 20-byte file header. With the signature at 128
  // the field would be at 220. Both 2 and 9 fit the low byte of the 16-bit field, so exactly one
  // byte differs.
  EXPECT_EQ(changed, std::vector<std::size_t>{pe + 24 + 68});
  // Ties the tool to the product: the DLL examined by the tests above is the linked one after this
  // single change.
  EXPECT_EQ(marked, ReadFile(DEVICE_DLL));
}

#endif  // DEVICE_BUILD_CHECK

}  // namespace
}  // namespace devicebuild
