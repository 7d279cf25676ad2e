// Compiled resources (.res files) and the records inside them.
//
// A .res file is a sequence of resources, each a RESOURCEHEADER (data size,
// header size, type, name, data version, memory flags, language, version,
// characteristics; type and name are a 0xFFFF ordinal or a NUL-terminated
// UTF-16 string) followed by its data, both padded to 4 bytes.  The dialog
// framework reads the dialog templates and icons of an application module
// from it, and tests check every field of the installer's resources with it.
//
// Every parser here checks each length against the bytes it was given and
// reports a malformed record as an error; it never reads past the end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace dlg {

// A resource type or name: an ordinal or a string.
struct ResId {
  std::variant<std::uint16_t, std::u16string> value;

  bool IsOrdinal() const { return std::holds_alternative<std::uint16_t>(value); }
  std::uint16_t Ordinal() const { return std::get<std::uint16_t>(value); }
  std::u16string Name() const { return IsOrdinal() ? u"" : std::get<std::u16string>(value); }
  bool operator==(const ResId&) const = default;
};

inline constexpr std::uint16_t kRtIcon = 3;
inline constexpr std::uint16_t kRtDialog = 5;
inline constexpr std::uint16_t kRtGroupIcon = 14;
inline constexpr std::uint16_t kRtVersion = 16;

struct Resource {
  ResId type;
  ResId name;
  std::uint32_t dataVersion = 0;
  std::uint16_t memoryFlags = 0;
  std::uint16_t language = 0;
  std::uint32_t version = 0;
  std::uint32_t characteristics = 0;
  std::vector<std::uint8_t> data;
};

// The resources in file order, without the empty entry that opens a .res
// file.  On a malformed file: nullopt and a message naming the offset.
std::optional<std::vector<Resource>> ParseRes(std::span<const std::uint8_t> bytes,
                                              std::string* error);
std::optional<std::vector<Resource>> ReadResFile(const std::string& path, std::string* error);

const Resource* FindResource(const std::vector<Resource>& resources, std::uint16_t type,
                             const ResId& name);

// ---- dialog templates (standard DLGTEMPLATE, not the extended form) --------
struct DialogItem {
  std::uint32_t style = 0;
  std::uint32_t exStyle = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::uint16_t id = 0;
  ResId windowClass;  // ordinal 0x0080 is the button class
  ResId title;
  std::vector<std::uint8_t> creationData;
};

struct DialogTemplate {
  std::uint32_t style = 0;
  std::uint32_t exStyle = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  ResId menu;         // ordinal 0: none
  ResId windowClass;  // ordinal 0: the default dialog class
  std::u16string caption;
  std::optional<std::uint16_t> pointSize;  // present with DS_SETFONT
  std::u16string typeface;
  std::vector<DialogItem> items;
};

std::optional<DialogTemplate> ParseDialog(std::span<const std::uint8_t> data, std::string* error);

// ---- icons -------------------------------------------------------------------
struct IconDirEntry {  // GRPICONDIRENTRY
  std::uint8_t width = 0, height = 0, colorCount = 0;
  std::uint16_t planes = 0, bitCount = 0;
  std::uint32_t bytesInRes = 0;
  std::uint16_t id = 0;  // the RT_ICON resource with the image
};
struct IconGroup {
  std::uint16_t type = 0;  // 1: icons
  std::vector<IconDirEntry> entries;
};
std::optional<IconGroup> ParseIconGroup(std::span<const std::uint8_t> data, std::string* error);

// The BITMAPINFOHEADER that opens an RT_ICON image (height counts both masks).
struct IconImageHeader {
  std::int32_t width = 0, height = 0;
  std::uint16_t planes = 0, bitCount = 0;
};
std::optional<IconImageHeader> ParseIconImage(std::span<const std::uint8_t> data,
                                              std::string* error);

// ---- version block ---------------------------------------------------------
struct FixedFileInfo {  // VS_FIXEDFILEINFO
  std::uint32_t signature = 0, structVersion = 0;
  std::uint32_t fileVersionMS = 0, fileVersionLS = 0;
  std::uint32_t productVersionMS = 0, productVersionLS = 0;
  std::uint32_t flagsMask = 0, flags = 0, fileOS = 0, fileType = 0, fileSubtype = 0;
  std::uint32_t fileDateMS = 0, fileDateLS = 0;
};
struct StringTable {
  std::u16string key;                                              // "040904B0"
  std::vector<std::pair<std::u16string, std::u16string>> strings;  // in file order
};
struct VersionInfo {
  FixedFileInfo fixed;
  std::vector<StringTable> stringTables;
  std::vector<std::uint32_t> translations;  // low word language, high word code page
};
std::optional<VersionInfo> ParseVersion(std::span<const std::uint8_t> data, std::string* error);

}  // namespace dlg
