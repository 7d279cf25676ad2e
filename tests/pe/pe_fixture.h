// The PE loader tests' fixture: a resolver that stands for the platform's
// DLLs, memory probes (is a range free, what protection has a page), and a
// fresh OS for each test.
#pragma once

#include <ceos/backend.h>
#include <ceos/pe.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pe_image.h"

namespace pe_test {

constexpr std::uintptr_t kVoltmonBase = 0x10000000;

// Stands for coredll.dll and ceddk.dll: every name of them resolves to an
// address of its own (0x5EED0000 up, never called), except the refused ones.
class FakeDlls {
 public:
  std::set<std::string> refusedNames;  // "dll!function", as the image spells it
  std::set<std::string> knownDlls{"coredll.dll", "ceddk.dll"};
  std::map<std::string, std::uint32_t> given;  // "dll!function" -> address handed out

  ceos::pe::Resolver Resolver() {
    return [this](std::string_view dll, std::string_view function) -> ceos::pe::Binding {
      std::string lower(dll);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (knownDlls.count(lower) == 0) return {nullptr, false};
      const std::string key = std::string(dll) + "!" + std::string(function);
      if (refusedNames.count(key) != 0) return {nullptr, true};
      auto [it, added] =
          given.emplace(key, 0x5EED0000u + 4u * static_cast<std::uint32_t>(given.size()));
      return {reinterpret_cast<void*>(static_cast<std::uintptr_t>(it->second)), true};
    };
  }
};

inline ceos::pe::LoadOptions NoRun(ceos::pe::Resolver resolve) {
  ceos::pe::LoadOptions options;
  options.resolve = std::move(resolve);
  options.runEntry = false;
  return options;
}

// True when nothing is mapped anywhere in [at, at + size).
inline bool IsFree(std::uintptr_t at, std::size_t size) {
  void* p = ::mmap(reinterpret_cast<void*>(at), size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, size);
  return p == reinterpret_cast<void*>(at);
}

// A page mapped for the test's lifetime, so that an image cannot go there.
class Occupied {
 public:
  explicit Occupied(std::uintptr_t at, std::size_t size = 0x1000) : size_(size) {
    void* p = ::mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == reinterpret_cast<void*>(at)) at_ = static_cast<std::uint8_t*>(p);
  }
  ~Occupied() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;
  std::uint8_t* get() const { return at_; }

 private:
  std::uint8_t* at_ = nullptr;
  std::size_t size_;
};

// The protection /proc/self/maps shows for the page holding `address`
// ("r-xp", ...); empty when nothing is mapped there.
inline std::string ProtectionAt(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const std::size_t dash = range.find('-');
    const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address >= begin && address < end) return perms;
  }
  return {};
}

// Whether /proc/self/maps shows the execute permission of code laid out as a
// loader lays it out (written, then made executable next to a read-only page):
// an emulator (qemu-user) may merge the two and print "r--p" for both.
// Calibrated on two pages of the test's own.
inline bool MapsShowExecute() {
  static const bool shown = [] {
    auto* pages = static_cast<std::uint8_t*>(
        ::mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED) return true;
    pages[0x1000] = 0xC3;
    ::mprotect(pages, 0x1000, PROT_READ);
    ::mprotect(pages + 0x1000, 0x1000, PROT_READ | PROT_EXEC);
    const bool x = ProtectionAt(reinterpret_cast<std::uintptr_t>(pages + 0x1000))[2] == 'x';
    ::munmap(pages, 0x2000);
    return x;
  }();
  return shown;
}

// A page's protection as far as /proc/self/maps can tell: without execute
// bits (see MapsShowExecute) the 'x' is not compared, and the test says so.
inline std::string Comparable(std::string perms) {
  if (!MapsShowExecute() && perms.size() == 4) {
    static const bool said = [] {
      std::printf(
          "note: /proc/self/maps shows no execute permission here (an emulator?); "
          "execute bits are not compared\n");
      return true;
    }();
    (void)said;
    perms[2] = '?';
  }
  return perms;
}

// The protection a section's flags ask for, as /proc/self/maps prints it.
inline std::string Expected(std::uint32_t characteristics) {
  std::string p = "---p";
  if (characteristics & 0x40000000) p[0] = 'r';
  if (characteristics & 0x80000000) p[1] = 'w';
  if (characteristics & 0x20000000) p[2] = 'x';
  return p;
}

class PeTest : public ::testing::Test {
 protected:
  void SetUp() override { ceos::ResetForTest(); }
  void TearDown() override {
    for (ceos::pe::Module* m : loaded_) ceos::pe::Unload(m);
    ceos::ResetForTest();
  }
  // Loads without running code (or as `options` say); the module is
  // unloaded at the end of the test, however the test ends.
  ceos::pe::LoadResult Load(const Bytes& bytes, const std::string& name = "voltmon.dll") {
    return Load(bytes, name, NoRun(dlls.Resolver()));
  }
  ceos::pe::LoadResult Load(const Bytes& bytes, const std::string& name,
                            const ceos::pe::LoadOptions& options) {
    ceos::pe::LoadResult r = ceos::pe::Load(bytes, name, options);
    if (r.module != nullptr) loaded_.push_back(r.module);
    return r;
  }
  void Unload(ceos::pe::Module* m) {
    loaded_.erase(std::remove(loaded_.begin(), loaded_.end(), m), loaded_.end());
    ceos::pe::Unload(m);
  }

  FakeDlls dlls;

 private:
  std::vector<ceos::pe::Module*> loaded_;
};

}  // namespace pe_test
