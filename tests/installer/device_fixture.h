// A small device for the installer: a temporary folder as the device's root
// with "\Windows" and "\My Documents", a registry with the storage manager's
// key, and a ROM image; runs the installer with a script of user actions.
// The old drivers are RAM files, or ROM files after UseRomDrivers().  Each run
// records one ordered transcript: message boxes, registry and file writes,
// the restart and where the program's run ended.
#pragma once

#include <board/board.h>
#include <ceos/backend.h>
#include <dialog/runtime.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
    fs::remove_all(RomRoot());
    ceos::SetRomFilesRoot({});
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
    ceos::FailNthFileCall(0);
    ceos::CutOffAfterFileCalls(0);
    ceos::SetFileStoreCapacity(0);
    ceos::SetWriteTrace({});
    ceos::SetRomFilesRoot({});
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(RomRoot(), ec);
  }

  fs::path RomRoot() const { return fs::path(root_.string() + "-rom"); }

  // The old drivers come with the ROM instead: "\Windows" in RAM is empty.
  void UseRomDrivers() {
    fs::create_directories(RomRoot() / "Windows");
    fs::rename(Target("voltmon.dll"), RomRoot() / "Windows" / "voltmon.dll");
    fs::rename(Target("uartdrv.dll"), RomRoot() / "Windows" / "uartdrv.dll");
    ceos::SetRomFilesRoot(RomRoot());
  }

  void LoadRom(const std::vector<std::uint8_t>& rom) {
    std::string error;
    ASSERT_TRUE(board::LoadRom(rom, &error)) << error;
  }

  fs::path Source(const std::string& name) const { return root_ / "My Documents" / name; }
  fs::path Target(const std::string& name) const { return root_ / "Windows" / name; }

  // Runs the program with these actions ("check 1000, click 1002, dismiss");
  // every action is expected to be taken, or `left` of them (kAnyLeft: any).
  static constexpr std::size_t kAnyLeft = static_cast<std::size_t>(-1);
  dlg::RunResult Run(const std::string& script) { return Run(script, 0); }
  dlg::RunResult Run(const std::string& script, std::size_t left) {
    std::string error;
    auto actions = dlg::ParseActions(script, {}, &error);
    EXPECT_TRUE(actions) << error;
    dlg::ScriptSource source(actions.value_or(std::vector<dlg::Action>{}));
    transcript_.clear();
    ceos::SetWriteTrace([this](const std::string& line) {
      transcript_.push_back(line);
      if (onWrite_) onWrite_(line);
    });
    auto result = dlg::RunApplication(source, [this](const dlg::Event& e) {
      if (e.kind == dlg::Event::Kind::MessageBoxShown)
        transcript_.push_back("box " + dlg::Narrow(e.caption) + ": " + dlg::Narrow(e.text));
      if (e.kind == dlg::Event::Kind::ProgramEnded) transcript_.push_back("ended: " + e.note);
    });
    ceos::SetWriteTrace({});
    if (left != kAnyLeft) {
      EXPECT_EQ(source.Remaining(), left);
    }
    return result;
  }
  // What the last run did, in order.
  const std::vector<std::string>& Transcript() const { return transcript_; }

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

  // The drivers as the device sees them (a shadow, or else the ROM file).
  static std::string Visible(const wchar_t* device) { return ReadText(ceos::HostPath(device)); }
  static bool DriversAreNew() {
    return Visible(L"\\Windows\\voltmon.dll") == "new voltmon" &&
           Visible(L"\\Windows\\uartdrv.dll") == "new uartdrv";
  }
  static bool DriversAreOld() {
    return Visible(L"\\Windows\\voltmon.dll") == "old voltmon" &&
           Visible(L"\\Windows\\uartdrv.dll") == "old uartdrv";
  }
  // Every file in "\Windows": no temporaries are left behind.
  std::vector<std::string> WindowsFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root_ / "Windows", ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  std::vector<std::string> transcript_;
  // Called after each write of a run, as it happens (to change the device
  // under the program).
  std::function<void(const std::string&)> onWrite_;
};

}  // namespace quillon_test
