// The platform-image fragments that ship beside the deliverables: the build
// tool's sources files list exactly the deliverables' sources and name the
// .def file, entry and libraries; the image's module lines name what the
// sources files build; the registry fragment loads the driver by the plain
// entry-point names its .def file exports.
#include <algorithm>

#include "devicebuild.h"

namespace devicebuild {
namespace {

namespace fs = std::filesystem;

// The build tool's spelling of the files under `folder` with `extension`
// found in `subfolders` (backslashes, relative to `folder`).
std::set<std::string> FilesUnder(const fs::path& folder, const std::vector<std::string>& subfolders,
                                 const std::string& extension) {
  std::set<std::string> files;
  for (const std::string& sub : subfolders) {
    for (const auto& entry : fs::directory_iterator(folder / sub)) {
      if (!entry.is_regular_file() || entry.path().extension() != extension) continue;
      std::string rel = fs::relative(entry.path(), folder).string();
      std::replace(rel.begin(), rel.end(), '/', '\\');
      files.insert(rel);
    }
  }
  return files;
}

std::set<std::string> WordSet(const std::string& text) {
  const std::vector<std::string> w = Words(text);
  return std::set<std::string>(w.begin(), w.end());
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(PlatformFragments, DriverSourcesListExactlyTheDriversSourceFiles) {
  const auto macros = SourcesMacros(kSource / "driver/sources");
  EXPECT_EQ(WordSet(macros.at("SOURCES")),
            FilesUnder(kSource / "driver", {"frame", "platform", "aclink"}, ".cpp"));
}

TEST(PlatformFragments, InstallerSourcesListExactlyItsSourcesAndResourceScript) {
  const auto macros = SourcesMacros(kSource / "installer/sources");
  std::set<std::string> expected = FilesUnder(kSource / "installer", {"."}, ".cpp");
  const std::set<std::string> scripts = FilesUnder(kSource / "installer", {"."}, ".rc");
  expected.insert(scripts.begin(), scripts.end());
  EXPECT_EQ(WordSet(macros.at("SOURCES")), expected);
}

TEST(PlatformFragments, DriverBuildIsADllFromItsDefFileEnteredAtAnExport) {
  const auto macros = SourcesMacros(kSource / "driver/sources");
  EXPECT_EQ(macros.at("TARGETNAME"), "voltmon");
  EXPECT_EQ(macros.at("TARGETTYPE"), "DYNLINK");
  std::string def = macros.at("DEFFILE");
  std::replace(def.begin(), def.end(), '\\', '/');
  ASSERT_TRUE(fs::is_regular_file(kSource / "driver" / def)) << def;
  EXPECT_EQ(DefLibrary(kSource / "driver" / def), macros.at("TARGETNAME"));
  const std::vector<std::string> exports = DefExports(kSource / "driver" / def);
  EXPECT_NE(std::find(exports.begin(), exports.end(), macros.at("DLLENTRY")), exports.end());
  for (const std::string& entry : kEntryPoints)
    EXPECT_NE(std::find(exports.begin(), exports.end(), entry), exports.end()) << entry;
  std::set<std::string> libs;
  for (const std::string& lib : WordSet(macros.at("TARGETLIBS"))) libs.insert(BaseName(lib));
  EXPECT_EQ(libs, (std::set<std::string>{"coredll.lib", "ceddk.lib"}));
}

TEST(PlatformFragments, InstallerBuildIsAProgramWithTheHostBuildsRomTag) {
  const auto macros = SourcesMacros(kSource / "installer/sources");
  EXPECT_EQ(macros.at("TARGETNAME"), "quillon");
  EXPECT_EQ(macros.at("TARGETTYPE"), "PROGRAM");
  EXPECT_FALSE(macros.at("EXEENTRY").empty());
  std::set<std::string> libs;
  for (const std::string& lib : WordSet(macros.at("TARGETLIBS"))) libs.insert(BaseName(lib));
  EXPECT_TRUE(libs.count("coredll.lib"));
  const std::set<std::string> defines = WordSet(macros.at("CDEFINES"));
  EXPECT_TRUE(defines.count("-D_AFXDLL"));  // the framework as a shared library
  EXPECT_TRUE(defines.count("-DUNICODE"));
  EXPECT_TRUE(defines.count("-DQUILLON_ROM_BUILD_TAG=\"\\\"" DEVICE_ROM_TAG "\\\"\""))
      << macros.at("CDEFINES");
}

TEST(PlatformFragments, ModuleLinesNameWhatTheBuildFilesBuild) {
  struct Case {
    const char* bib;
    const char* sources;
    const char* extension;
  };
  for (const Case& c : {Case{"driver/voltmon.bib", "driver/sources", ".dll"},
                        Case{"installer/quillon.bib", "installer/sources", ".exe"}}) {
    SCOPED_TRACE(c.bib);
    const auto modules = BibModules(kSource / c.bib);
    ASSERT_EQ(modules.size(), 1u);
    const std::vector<std::string>& m = modules[0];
    ASSERT_EQ(m.size(), 4u);
    const std::string file = SourcesMacros(kSource / c.sources).at("TARGETNAME") + c.extension;
    EXPECT_EQ(m[0], file);
    EXPECT_EQ(BaseName(m[1]), file);
    EXPECT_EQ(m[1].rfind("$(_FLATRELEASEDIR)\\", 0), 0u) << m[1];
    EXPECT_EQ(m[2], "NK");
    // A system file; uncompressed (no C), so it executes in place.
    EXPECT_NE(m[3].find('S'), std::string::npos);
    EXPECT_EQ(m[3].find('C'), std::string::npos);
  }
}

TEST(PlatformFragments, RegistryLoadsTheDriverByThePlainNamesItsDefExports) {
  std::string section;
  std::map<std::string, std::string> values;
  bool examplePriority = false;
  for (const std::string& raw : Lines(ReadFile(kSource / "driver/voltmon.reg"))) {
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    if (line[0] == ';') {
      examplePriority |= line.find("\"ResumePriority256\"=dword:") != std::string::npos;
      continue;
    }
    if (line.front() == '[') {
      ASSERT_TRUE(section.empty()) << "one key: " << line;
      section = line;
      continue;
    }
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(section, "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Battery]");
  const std::string dll = SourcesMacros(kSource / "driver/sources").at("TARGETNAME") + ".dll";
  EXPECT_EQ(values["\"Dll\""], "\"" + dll + "\"");
  EXPECT_EQ(values["\"Prefix\""], "\"BAT\"");
  EXPECT_EQ(values["\"Index\""], "dword:00000001");
  EXPECT_EQ(values["\"Order\""].rfind("dword:", 0), 0u);
  // DEVFLAGS_NAKEDENTRIES: the entry points without the prefix, as exported.
  ASSERT_EQ(values["\"Flags\""].rfind("dword:", 0), 0u);
  EXPECT_NE(std::stoul(values["\"Flags\""].substr(6), nullptr, 16) & 0x8, 0u);
  // The battery interface class: how the battery API finds the driver.
  EXPECT_EQ(values["\"IClass\""], "\"{DD176277-CD34-4980-91EE-67DBEF3D8913}\"");
  EXPECT_EQ(values.size(), 6u);
  EXPECT_TRUE(examplePriority) << "the fragment shows how ResumePriority256 is set";
}

}  // namespace
}  // namespace devicebuild
