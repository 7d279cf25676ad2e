// A small device for the installer: a temporary folder as the device's root
// with "\Windows" and "\My Documents", a registry with the storage manager's
// key, and a ROM image; runs the installer with a script of user actions.
#pragma once

#include <board/board.h>
#include <ceos/backend.h>
#include <dialog/runtime.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillon_test {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kTagOffset = 0x4000;

// The ROM with the installer's tag as single-byte ASCII at `offset`.
inline std::vector<std::uint8_t> RomWithTag(std::uint32_t offset, std::size_t size = 0x100000) {
  std::vector<std::uint8_t> rom(size, 0xFF);
  const char* tag = QUILLON_ROM_BUILD_TAG;
  for (int i = 0; i < 8; ++i) rom.at(offset + i) = static_cast<std::uint8_t>(tag[i]);
  return rom;
}

inline std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct Box {
  std::string caption, text;
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "[" << b.caption << ": " << b.text << "]";
}

class InstallerDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ceos::ResetForTest();
    board::Reset();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fs::temp_directory_path() / ("quillon-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "Windows");
    fs::create_directories(root_ / "My Documents");
    ceos::SetDeviceRoot(root_);
    std::string error;
    ASSERT_TRUE(
        ceos::LoadRegistryText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\System\\StorageManager]\n"
                               "\"Folder\"=\"Storage Card\"\n",
                               "test.reg", &error))
        << error;
    WriteText(Source("voltmon.ex_"), "new voltmon");
    WriteText(Source("uartdrv.ex_"), "new uartdrv");
    WriteText(Target("voltmon.dll"), "old voltmon");
    WriteText(Target("uartdrv.dll"), "old uartdrv");
    LoadRom(RomWithTag(kTagOffset));
  }
  void TearDown() override {
    ceos::ClearFaults();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void LoadRom(const std::vector<std::uint8_t>& rom) {
    std::string error;
    ASSERT_TRUE(board::LoadRom(rom, &error)) << error;
  }

  fs::path Source(const std::string& name) const { return root_ / "My Documents" / name; }
  fs::path Target(const std::string& name) const { return root_ / "Windows" / name; }

  // Runs the program with these actions ("check 1000, click 1002, dismiss").
  dlg::RunResult Run(const std::string& script) {
    std::string error;
    auto actions = dlg::ParseActions(script, {}, &error);
    EXPECT_TRUE(actions) << error;
    dlg::ScriptSource source(actions.value_or(std::vector<dlg::Action>{}));
    auto result = dlg::RunApplication(source);
    EXPECT_EQ(source.Remaining(), 0u);
    return result;
  }

  static std::vector<Box> Boxes(const dlg::RunResult& r) {
    std::vector<Box> boxes;
    for (const auto& e : r.events)
      if (e.kind == dlg::Event::Kind::MessageBoxShown)
        boxes.push_back({dlg::Narrow(e.caption), dlg::Narrow(e.text)});
    return boxes;
  }
  static std::vector<std::string> Notes(const dlg::RunResult& r, dlg::Event::Kind kind) {
    std::vector<std::string> notes;
    for (const auto& e : r.events)
      if (e.kind == kind) notes.push_back(e.note);
    return notes;
  }
  static const dlg::DialogView& Shown(const dlg::RunResult& r) {
    for (const auto& e : r.events)
      if (e.kind == dlg::Event::Kind::DialogShown) return *e.view;
    ADD_FAILURE() << "the dialog was never shown";
    static const dlg::DialogView none;
    return none;
  }
  static const dlg::ControlView* Control(const dlg::DialogView& v, int id) {
    for (const auto& c : v.controls)
      if (c.id == id) return &c;
    return nullptr;
  }

  // PNPUnloadDelay as written, or -1 when absent.
  static long long UnloadDelay() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\StorageManager", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return -1;
    DWORD type = 0, value = 0, size = sizeof(value);
    LONG rc = RegQueryValueExW(key, L"PNPUnloadDelay", nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != 4) return -1;
    return value;
  }

  bool DriversAreNew() const {
    return ReadText(Target("voltmon.dll")) == "new voltmon" &&
           ReadText(Target("uartdrv.dll")) == "new uartdrv";
  }
  bool DriversAreOld() const {
    return ReadText(Target("voltmon.dll")) == "old voltmon" &&
           ReadText(Target("uartdrv.dll")) == "old uartdrv";
  }
  // Every file in "\Windows": no temporaries are left behind.
  std::vector<std::string> WindowsFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "Windows"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

}  // namespace quillon_test
