// What the PE loader's tests build and inspect images with:
//  - the device build's voltmon.dll, read once;
//  - field access by file offset, for the malformed variants of it;
//  - a small builder of PE32 i386 Windows CE DLLs (sections, imports,
//    exports, base relocations, any data directory), laid out as a linker
//    lays them out: headers in the first page of the image, sections on
//    0x1000 boundaries in memory and 0x200 in the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../common/read_bytes.h"

namespace pe_test {

using Bytes = std::vector<std::uint8_t>;

using voltmon_test::ReadBytes;

// The device build's voltmon.dll (PE_VOLTMON_DLL names the file).
inline const Bytes& Voltmon() {
  static const Bytes bytes = ReadBytes(PE_VOLTMON_DLL);
  return bytes;
}

inline std::uint32_t Get(const Bytes& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}
inline std::uint16_t Get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(Get(b, at, 2));
}
inline std::uint32_t Get32(const Bytes& b, std::size_t at) { return Get(b, at, 4); }
inline void Set(Bytes& b, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i)
    b.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Set16(Bytes& b, std::size_t at, std::uint32_t v) { Set(b, at, v, 2); }
inline void Set32(Bytes& b, std::size_t at, std::uint32_t v) { Set(b, at, v, 4); }

// File offsets of a PE file's parts.
inline std::size_t PeOffset(const Bytes& b) { return Get32(b, 0x3C); }
inline std::size_t FileHeader(const Bytes& b) { return PeOffset(b) + 4; }
inline std::size_t Optional(const Bytes& b) { return FileHeader(b) + 20; }
// The extent the loader maps: SizeOfImage, from the optional header.
inline std::uint32_t SizeOfImage(const Bytes& b) { return Get32(b, Optional(b) + 56); }
inline std::size_t DirectoryEntry(const Bytes& b, std::size_t index) {
  return Optional(b) + 96 + 8 * index;
}
inline std::size_t SectionHeader(const Bytes& b, std::size_t index) {
  return Optional(b) + Get16(b, FileHeader(b) + 16) + 40 * index;
}

struct SectionView {
  std::string name;
  std::uint32_t rva, virtualSize, rawSize, rawOffset, characteristics;
};
inline std::vector<SectionView> Sections(const Bytes& b) {
  std::vector<SectionView> out;
  const unsigned count = Get16(b, FileHeader(b) + 2);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t h = SectionHeader(b, i);
    std::string name(reinterpret_cast<const char*>(&b[h]), 8);
    name.resize(std::strlen(name.c_str()));
    out.push_back({name, Get32(b, h + 12), Get32(b, h + 8), Get32(b, h + 16), Get32(b, h + 20),
                   Get32(b, h + 36)});
  }
  return out;
}
inline std::size_t SectionIndex(const Bytes& b, const std::string& name) {
  const auto sections = Sections(b);
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].name == name) return i;
  throw std::runtime_error("no section " + name);
}
// File offset of an RVA inside a section's raw data.
inline std::size_t FileOffsetOf(const Bytes& b, std::uint32_t rva) {
  for (const SectionView& s : Sections(b))
    if (rva >= s.rva && rva < s.rva + s.rawSize) return s.rawOffset + (rva - s.rva);
  throw std::runtime_error("RVA not in a section's raw data");
}
inline std::uint32_t DirectoryRva(const Bytes& b, std::size_t index) {
  return Get32(b, DirectoryEntry(b, index));
}

// Every HIGHLOW site of the base relocation table, as RVAs.
inline std::vector<std::uint32_t> HighLowSites(const Bytes& b) {
  std::vector<std::uint32_t> sites;
  const std::uint32_t rva = DirectoryRva(b, 5), size = Get32(b, DirectoryEntry(b, 5) + 4);
  for (std::uint32_t at = 0; at < size;) {
    const std::size_t block = FileOffsetOf(b, rva + at);
    const std::uint32_t page = Get32(b, block), blockSize = Get32(b, block + 4);
    for (std::uint32_t e = 8; e < blockSize; e += 2) {
      const std::uint16_t entry = Get16(b, block + e);
      if ((entry >> 12) == 3) sites.push_back(page + (entry & 0xFFF));
    }
    at += blockSize;
  }
  return sites;
}

constexpr std::uint32_t kCode = 0x60000020;   // code, execute, read
constexpr std::uint32_t kRdata = 0x40000040;  // initialised data, read
constexpr std::uint32_t kData = 0xC0000040;   // initialised data, read, write
constexpr std::uint32_t kBss = 0xC0000080;    // uninitialised data, read, write

// A PE32 i386 Windows CE DLL, put together section by section.
class ImageBuilder {
 public:
  static constexpr std::uint32_t kSectionAlignment = 0x1000;
  static constexpr std::uint32_t kFileAlignment = 0x200;

  std::uint32_t imageBase = 0x10000000;
  std::uint16_t characteristics = 0x2102;  // executable image, 32-bit machine, DLL
  std::uint16_t subsystem = 9;             // Windows CE GUI
  std::uint32_t entry = 0;

  // Adds a section after the last one and returns its RVA.
  std::uint32_t Section(const std::string& name, Bytes data, std::uint32_t flags,
                        std::uint32_t virtualSize = 0) {
    const std::uint32_t rva = next_;
    const std::uint32_t memory =
        virtualSize != 0 ? virtualSize : static_cast<std::uint32_t>(data.size());
    sections_.push_back({name, std::move(data), flags, rva, virtualSize});
    next_ = rva + Align(std::max<std::uint32_t>(memory, 1), kSectionAlignment);
    return rva;
  }

  // Writes a 32-bit value into an added section's data.
  void Patch32(std::uint32_t rva, std::uint32_t value) {
    for (auto& s : sections_) {
      if (rva >= s.rva && rva + 4 <= s.rva + s.data.size()) {
        Set32(s.data, rva - s.rva, value);
        return;
      }
    }
    throw std::runtime_error("Patch32 outside every section's data");
  }

  // An .idata section importing `functions` of each DLL by name; gives the
  // RVA of each one's IAT slot by "dll!function".
  std::map<std::string, std::uint32_t> Imports(
      const std::vector<std::pair<std::string, std::vector<std::string>>>& dlls) {
    const std::uint32_t rva = next_;
    Bytes data((dlls.size() + 1) * 20, 0);
    std::map<std::string, std::uint32_t> slots;
    auto add = [&](const Bytes& more) {
      const auto at = static_cast<std::uint32_t>(data.size());
      data.insert(data.end(), more.begin(), more.end());
      while (data.size() % 4 != 0) data.push_back(0);
      return rva + at;
    };
    for (std::size_t d = 0; d < dlls.size(); ++d) {
      const auto& [dll, functions] = dlls[d];
      Bytes dllName(dll.begin(), dll.end());
      dllName.push_back(0);
      const std::uint32_t name = add(dllName);
      std::vector<std::uint32_t> hints;
      for (const std::string& f : functions) {
        Bytes entry{0, 0};
        entry.insert(entry.end(), f.begin(), f.end());
        entry.push_back(0);
        hints.push_back(add(entry));
      }
      Bytes table(4 * (functions.size() + 1), 0);
      for (std::size_t i = 0; i < hints.size(); ++i) Set32(table, 4 * i, hints[i]);
      const std::uint32_t lookup = add(table);
      const std::uint32_t iat = add(table);
      for (std::size_t i = 0; i < functions.size(); ++i)
        slots[dll + "!" + functions[i]] = iat + static_cast<std::uint32_t>(4 * i);
      Set32(data, 20 * d + 0, lookup);
      Set32(data, 20 * d + 12, name);
      Set32(data, 20 * d + 16, iat);
    }
    Section(".idata", data, kData);
    directories_[1] = {rva, static_cast<std::uint32_t>((dlls.size() + 1) * 20)};
    return slots;
  }

  struct ExportSpec {
    std::string name;     // empty: exported by ordinal only
    std::uint32_t rva;    // ignored when forwarded
    std::string forward;  // "DLL.Name": a forwarder
  };
  // An .edata section exporting `exports`; ordinals count from `ordinalBase`
  // in the order given.
  void Exports(const std::string& dll, const std::vector<ExportSpec>& exports,
               std::uint32_t ordinalBase = 1) {
    const std::uint32_t rva = next_;
    const std::size_t n = exports.size();
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < n; ++i)
      if (!exports[i].name.empty()) named.push_back(i);
    std::sort(named.begin(), named.end(),
              [&](std::size_t a, std::size_t b) { return exports[a].name < exports[b].name; });
    Bytes data(40 + 4 * n + 4 * named.size() + 2 * named.size(), 0);
    while (data.size() % 4 != 0) data.push_back(0);
    auto add = [&](const std::string& text) {
      const auto at = static_cast<std::uint32_t>(data.size());
      data.insert(data.end(), text.begin(), text.end());
      data.push_back(0);
      return rva + at;
    };
    const std::uint32_t eat = rva + 40, npt = eat + 4 * static_cast<std::uint32_t>(n),
                        ot = npt + 4 * static_cast<std::uint32_t>(named.size());
    Set32(data, 12, add(dll));
    Set32(data, 16, ordinalBase);
    Set32(data, 20, static_cast<std::uint32_t>(n));
    Set32(data, 24, static_cast<std::uint32_t>(named.size()));
    Set32(data, 28, eat);
    Set32(data, 32, npt);
    Set32(data, 36, ot);
    for (std::size_t i = 0; i < n; ++i)
      Set32(data, eat - rva + 4 * i,
            exports[i].forward.empty() ? exports[i].rva : add(exports[i].forward));
    for (std::size_t j = 0; j < named.size(); ++j) {
      Set32(data, npt - rva + 4 * j, add(exports[named[j]].name));
      Set16(data, ot - rva + 2 * j, static_cast<std::uint32_t>(named[j]));
    }
    Section(".edata", data, kRdata);
    directories_[0] = {rva, static_cast<std::uint32_t>(data.size())};
  }

  // A .reloc section with a HIGHLOW entry for each RVA.
  void Relocations(std::vector<std::uint32_t> sites) {
    std::sort(sites.begin(), sites.end());
    Bytes data;
    for (std::size_t i = 0; i < sites.size();) {
      const std::uint32_t page = sites[i] & ~0xFFFu;
      Bytes block(8, 0);
      for (; i < sites.size() && (sites[i] & ~0xFFFu) == page; ++i)
        block.insert(block.end(), {static_cast<std::uint8_t>(sites[i] & 0xFF),
                                   static_cast<std::uint8_t>(0x30 | ((sites[i] >> 8) & 0xF))});
      if (block.size() % 4 != 0) block.insert(block.end(), {0, 0});  // ABSOLUTE padding
      Set32(block, 0, page);
      Set32(block, 4, static_cast<std::uint32_t>(block.size()));
      data.insert(data.end(), block.begin(), block.end());
    }
    const std::uint32_t rva = Section(".reloc", data, 0x42000040);
    directories_[5] = {rva, static_cast<std::uint32_t>(data.size())};
  }

  void Directory(std::size_t index, std::uint32_t rva, std::uint32_t size) {
    directories_[index] = {rva, size};
  }

  Bytes Build() const {
    const std::uint32_t headers =
        Align(0x40 + 24 + 224 + 40 * static_cast<std::uint32_t>(sections_.size()), kFileAlignment);
    std::uint32_t fileSize = headers;
    std::vector<std::uint32_t> raw;
    for (const auto& s : sections_) {
      raw.push_back(s.data.empty() ? 0 : fileSize);
      fileSize += Align(static_cast<std::uint32_t>(s.data.size()), kFileAlignment);
    }
    Bytes b(fileSize, 0);
    b[0] = 'M';
    b[1] = 'Z';
    const std::size_t pe = 0x40;
    Set32(b, 0x3C, pe);
    Set32(b, pe, 0x00004550);
    const std::size_t fh = pe + 4, opt = fh + 20;
    Set16(b, fh + 0, 0x014C);
    Set16(b, fh + 2, static_cast<std::uint32_t>(sections_.size()));
    Set16(b, fh + 16, 224);
    Set16(b, fh + 18, characteristics);
    Set16(b, opt + 0, 0x010B);
    Set32(b, opt + 16, entry);
    Set32(b, opt + 28, imageBase);
    Set32(b, opt + 32, kSectionAlignment);
    Set32(b, opt + 36, kFileAlignment);
    Set16(b, opt + 48, 4);  // subsystem version 4.20
    Set16(b, opt + 50, 20);
    Set32(b, opt + 56, next_);
    Set32(b, opt + 60, headers);
    Set16(b, opt + 68, subsystem);
    Set32(b, opt + 92, 16);
    for (std::size_t i = 0; i < 16; ++i) {
      Set32(b, opt + 96 + 8 * i, directories_[i].first);
      Set32(b, opt + 100 + 8 * i, directories_[i].second);
    }
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const auto& s = sections_[i];
      const std::size_t h = opt + 224 + 40 * i;
      std::memcpy(&b[h], s.name.data(), std::min<std::size_t>(s.name.size(), 8));
      Set32(b, h + 8,
            s.virtualSize != 0 ? s.virtualSize : static_cast<std::uint32_t>(s.data.size()));
      Set32(b, h + 12, s.rva);
      Set32(b, h + 16, Align(static_cast<std::uint32_t>(s.data.size()), kFileAlignment));
      Set32(b, h + 20, raw[i]);
      Set32(b, h + 36, s.flags);
      std::copy(s.data.begin(), s.data.end(), b.begin() + raw[i]);
    }
    return b;
  }

 private:
  struct Part {
    std::string name;
    Bytes data;
    std::uint32_t flags, rva, virtualSize;
  };
  static std::uint32_t Align(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }

  std::vector<Part> sections_;
  std::uint32_t next_ = kSectionAlignment;
  std::pair<std::uint32_t, std::uint32_t> directories_[16] = {};
};

}  // namespace pe_test
