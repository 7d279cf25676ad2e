// Parsers of the compiled resource formats: .res files, dialog templates,
// icon groups and images, version blocks.  All fields are little-endian.
#include <dialog/resources.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace dlg {
namespace {

// Bounds-checked little-endian reader over one record.
class Reader {
 public:
  // Keeps a view of the bytes and the error pointer, so both must outlive the reader. The pointer
  // may be null. After the first failure the reads return zero or empty values without moving,
  // which lets a parser read many fields and test ok() once.
  Reader(std::span<const std::uint8_t> bytes, std::string* error) : bytes_(bytes), error_(error) {}

  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return bytes_.size(); }
  // Cannot wrap around, because every change of pos_ keeps it at or below the size.
  std::size_t left() const { return bytes_.size() - pos_; }

  // Only the first failure is reported; later ones are mostly its consequences. The result is
  // false so that Need can return it directly.
  bool Fail(const std::string& what) {
    if (ok_ && error_) {
      std::ostringstream out;
      out << what << " at offset " << pos_;
      *error_ = out.str();
    }
    ok_ = false;
    return false;
  }
  bool Need(std::size_t n, const char* what) {
    if (!ok_) return false;
    // Comparing with what is left avoids adding n to pos_, which could overflow for a huge n.
    if (left() < n) return Fail(std::string("truncated ") + what);
    return true;
  }
  std::uint8_t U8(const char* what) {
    if (!Need(1, what)) return 0;
    return bytes_[pos_++];
  }
  std::uint16_t U16(const char* what) {
    if (!Need(2, what)) return 0;
    std::uint16_t v = bytes_[pos_] | (bytes_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  std::uint32_t U32(const char* what) {
    if (!Need(4, what)) return 0;
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    std::uint32_t v = std::uint32_t(bytes_[pos_]) | (std::uint32_t(bytes_[pos_ + 1]) << 8) |
                      (std::uint32_t(bytes_[pos_ + 2]) << 16) |
                      (std::uint32_t(bytes_[pos_ + 3]) << 24);
    pos_ += 4;
    return v;
  }
  std::int16_t S16(const char* what) { return static_cast<std::int16_t>(U16(what)); }
  // Consumes the terminating NUL but leaves it out of the result. If the data ends first, the part
  // read so far is returned with the reader marked as failed.
  std::u16string String(const char* what) {
    std::u16string s;
    for (;;) {
      if (!Need(2, what)) return s;
      char16_t c = U16(what);
      if (c == 0) return s;
      s.push_back(c);
    }
  }
  // sz_Or_Ord: 0xFFFF then an ordinal, or a string (an empty string is ordinal 0
  // for menus and classes, which the caller interprets).
  ResId IdOrString(const char* what) {
    if (!Need(2, what)) return {};
    // Peeks without moving, since these two bytes may be the string's first character. FF FF 80 00
    // gives ordinal 128.
    if (bytes_[pos_] == 0xFF && bytes_[pos_ + 1] == 0xFF) {
      pos_ += 2;
      return ResId{U16(what)};
    }
    return ResId{String(what)};
  }
  void Align(std::size_t to) {
    // The outer remainder turns a full step into none: with to = 4, position 6 gets 2 bytes of
    // padding and position 8 gets 0. Positions count from the start of the span, and padding
    // absent at the end of the data is not an error.
    std::size_t pad = (to - pos_ % to) % to;
    pos_ = std::min(bytes_.size(), pos_ + pad);
  }
  // May go backwards as well as forwards, stops at the end of the data, and does not clear an
  // earlier failure.
  void Seek(std::size_t pos) { pos_ = std::min(pos, bytes_.size()); }
  std::vector<std::uint8_t> Bytes(std::size_t n, const char* what) {
    // Checked before the vector is made, so a false size in the data cannot cause a huge
    // allocation.
    if (!Need(n, what)) return {};
    std::vector<std::uint8_t> v(bytes_.begin() + pos_, bytes_.begin() + pos_ + n);
    pos_ += n;
    return v;
  }
  std::span<const std::uint8_t> Sub(std::size_t from, std::size_t n) const {
    return bytes_.subspan(from, n);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::string* error_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A dialog's menu and class: 0x0000 is "none", 0xFFFF an ordinal, else a string.
ResId MenuOrClass(Reader& r, const char* what) {
  if (!r.Need(2, what)) return {};
  std::size_t at = r.pos();
  // A zero word is consumed and becomes ordinal 0, where IdOrString would give an empty string.
  // For anything else the reader steps back, as the word is part of the value.
  if (r.U16(what) == 0) return ResId{std::uint16_t{0}};
  r.Seek(at);
  return r.IdOrString(what);
}

}  // namespace

// All or nothing: one bad record discards those already read. Empty input gives an empty list, not
// an error.
std::optional<std::vector<Resource>> ParseRes(std::span<const std::uint8_t> bytes,
                                              std::string* error) {
  std::vector<Resource> out;
  Reader r(bytes, error);
  bool first = true;
  while (r.left() > 0) {
    std::size_t start = r.pos();
    std::uint32_t dataSize = r.U32("resource header");
    std::uint32_t headerSize = r.U32("resource header");
    if (!r.ok()) return std::nullopt;
    // headerSize counts from start and includes the two sizes themselves. The upper bound keeps
    // start + headerSize inside the file; the lower one is coarse, as two ordinals already need 8
    // + 4 + 4 + 16 = 32 bytes, and the check after the fields catches the rest.
    if (headerSize < 16 || headerSize > r.size() - start) {
      r.Fail("bad header size");
      return std::nullopt;
    }
    Resource res;
    res.type = r.IdOrString("resource type");
    res.name = r.IdOrString("resource name");
    r.Align(4);
    res.dataVersion = r.U32("resource header");
    res.memoryFlags = r.U16("resource header");
    res.language = r.U16("resource header");
    res.version = r.U32("resource header");
    res.characteristics = r.U32("resource header");
    if (!r.ok()) return std::nullopt;
    if (r.pos() > start + headerSize) {
      r.Fail("resource header longer than its size");
      return std::nullopt;
    }
    // Skips header bytes beyond the known fields, so the data begins where the header says.
    r.Seek(start + headerSize);
    res.data = r.Bytes(dataSize, "resource data");
    if (!r.ok()) return std::nullopt;
    // dataSize leaves out the padding: 5 bytes of data are followed by 3 more before the next
    // header.
    r.Align(4);
    // The file opens with an empty resource that only marks the format.
    bool marker = first && dataSize == 0 && res.type == ResId{std::uint16_t{0}};
    // Cleared whether or not the marker was there, so a file without one is accepted and a later
    // empty record is kept.
    first = false;
    if (!marker) out.push_back(std::move(res));
  }
  return out;
}

std::optional<std::vector<Resource>> ReadResFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // The parser's message is collected apart so the path can be put in front of it; the caller's
  // string is untouched on success.
  std::string why;
  auto res = ParseRes(bytes, &why);
  if (!res && error) *error = path + ": " + why;
  return res;
}

// Takes the first match and ignores the language. The pointer refers into the vector and is valid
// only while that vector is unchanged.
const Resource* FindResource(const std::vector<Resource>& resources, std::uint16_t type,
                             const ResId& name) {
  for (const Resource& r : resources)
    if (r.type == ResId{type} && r.name == name) return &r;
  return nullptr;
}

std::optional<DialogTemplate> ParseDialog(std::span<const std::uint8_t> data, std::string* error) {
  Reader r(data, error);
  DialogTemplate t;
  t.style = r.U32("dialog style");
  t.exStyle = r.U32("dialog extended style");
  // An extended template begins with a version word and then 0xFFFF, so bytes 01 00 FF FF read as
  // a style of 0xFFFF0001.
  if (r.ok() && (t.style >> 16) == 0xFFFF) {
    r.Fail("extended dialog templates are not supported");
    return std::nullopt;
  }
  std::uint16_t count = r.U16("dialog item count");
  t.x = r.S16("dialog rectangle");
  t.y = r.S16("dialog rectangle");
  t.cx = r.S16("dialog rectangle");
  t.cy = r.S16("dialog rectangle");
  t.menu = MenuOrClass(r, "dialog menu");
  t.windowClass = MenuOrClass(r, "dialog class");
  t.caption = r.String("dialog caption");
  // The font fields are present only with this bit; reading them without it would swallow the
  // start of the first item.
  if (t.style & 0x40 /* DS_SETFONT */) {
    t.pointSize = r.U16("dialog font size");
    t.typeface = r.String("dialog typeface");
  }
  // Testing ok() ends the loop at the first short read, whatever the count claims. A half-read
  // item may be appended, but the whole template is then discarded.
  for (unsigned i = 0; i < count && r.ok(); ++i) {
    // Items start on 4-byte boundaries counted from the start of the template, so data must begin
    // exactly there.
    r.Align(4);
    DialogItem item;
    item.style = r.U32("item style");
    item.exStyle = r.U32("item extended style");
    item.x = r.S16("item rectangle");
    item.y = r.S16("item rectangle");
    item.cx = r.S16("item rectangle");
    item.cy = r.S16("item rectangle");
    item.id = r.U16("item id");
    item.windowClass = r.IdOrString("item class");
    item.title = r.IdOrString("item title");
    std::uint16_t extra = r.U16("item creation data");
    item.creationData = r.Bytes(extra, "item creation data");
    t.items.push_back(std::move(item));
  }
  if (!r.ok()) return std::nullopt;
  return t;
}

std::optional<IconGroup> ParseIconGroup(std::span<const std::uint8_t> data, std::string* error) {
  Reader r(data, error);
  IconGroup g;
  // After this failure every read gives 0, so count is 0 and the loop is skipped; the check at the
  // end returns the error.
  if (r.U16("icon group") != 0) r.Fail("icon group reserved field not 0");
  g.type = r.U16("icon group");
  std::uint16_t count = r.U16("icon group");
  for (unsigned i = 0; i < count && r.ok(); ++i) {
    IconDirEntry e;
    // Kept as stored; in the icon format a width or height of 0 means 256.
    e.width = r.U8("icon entry");
    e.height = r.U8("icon entry");
    e.colorCount = r.U8("icon entry");
    // The reserved byte is read only to keep the following fields in place; an entry is 14 bytes
    // long.
    r.U8("icon entry");
    e.planes = r.U16("icon entry");
    e.bitCount = r.U16("icon entry");
    e.bytesInRes = r.U32("icon entry");
    e.id = r.U16("icon entry");
    g.entries.push_back(e);
  }
  if (!r.ok()) return std::nullopt;
  return g;
}

std::optional<IconImageHeader> ParseIconImage(std::span<const std::uint8_t> data,
                                              std::string* error) {
  Reader r(data, error);
  IconImageHeader h;
  if (r.U32("icon image header") != 40) r.Fail("icon image is not a BITMAPINFOHEADER");
  // Only the first 16 bytes of the header are needed. Sizes are signed, and the height of an icon
  // image covers colour and mask together: 64 for an icon 32 high.
  h.width = static_cast<std::int32_t>(r.U32("icon image header"));
  h.height = static_cast<std::int32_t>(r.U32("icon image header"));
  h.planes = r.U16("icon image header");
  h.bitCount = r.U16("icon image header");
  if (!r.ok()) return std::nullopt;
  return h;
}

namespace {

// One node of a version block: wLength, wValueLength, wType, szKey, padding,
// value, padding, children.  `end` bounds the node within the block.
struct VersionNode {
  std::u16string key;
  std::uint16_t type = 0;
  std::size_t valueStart = 0, valueEnd = 0;  // value bytes (text or binary)
  // Offsets count from the start of the block, and valueStart <= valueEnd <= childrenStart <= end
  // holds, as ReadNode clamps each to the node.
  std::size_t childrenStart = 0, end = 0;
};

// limit is the end of the enclosing node. Callers seek to the part they want afterwards instead of
// relying on where the reader stops.
std::optional<VersionNode> ReadNode(Reader& r, std::size_t limit, bool stringValue) {
  VersionNode n;
  std::size_t start = r.pos();
  std::uint16_t length = r.U16("version node");
  std::uint16_t valueLength = r.U16("version node");
  n.type = r.U16("version node");
  if (!r.ok()) return std::nullopt;
  // Six bytes are the three words just read. Rejecting less also guarantees progress: a length of
  // 0 would make the callers' loops visit the same node forever.
  if (length < 6 || start + length > limit) {
    r.Fail("bad version node length");
    return std::nullopt;
  }
  n.end = start + length;
  n.key = r.String("version node key");
  r.Align(4);
  n.valueStart = std::min(r.pos(), n.end);
  // Text values are counted in characters and binary ones in bytes, so a valueLength of 5 is 10
  // bytes of text. stringValue forces this for string entries whatever their type says.
  std::size_t valueBytes = stringValue || n.type == 1 ? valueLength * 2u : valueLength;
  n.valueEnd = std::min(n.end, n.valueStart + valueBytes);
  r.Seek(n.valueEnd);
  r.Align(4);
  n.childrenStart = std::min(r.pos(), n.end);
  if (!r.ok()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<VersionInfo> ParseVersion(std::span<const std::uint8_t> data, std::string* error) {
  Reader r(data, error);
  VersionInfo info;
  auto root = ReadNode(r, data.size(), false);
  if (!root) return std::nullopt;
  if (root->key != u"VS_VERSION_INFO") {
    r.Fail("version block key is not VS_VERSION_INFO");
    return std::nullopt;
  }
  // The 13 fields of 4 bytes read below. They are filled in storage order, so the list must not be
  // rearranged.
  if (root->valueEnd - root->valueStart < 52) {
    r.Fail("fixed file info missing");
    return std::nullopt;
  }
  r.Seek(root->valueStart);
  FixedFileInfo& f = info.fixed;
  for (std::uint32_t* field :
       {&f.signature, &f.structVersion, &f.fileVersionMS, &f.fileVersionLS, &f.productVersionMS,
        &f.productVersionLS, &f.flagsMask, &f.flags, &f.fileOS, &f.fileType, &f.fileSubtype,
        &f.fileDateMS, &f.fileDateLS})
    *field = r.U32("fixed file info");

  r.Seek(root->childrenStart);
  // Fewer than 6 bytes cannot hold a node header, so such a tail ends the loop instead of failing.
  // The inner loops do the same.
  while (r.ok() && r.pos() + 6 <= root->end) {
    auto child = ReadNode(r, root->end, false);
    if (!child) return std::nullopt;
    if (child->key == u"StringFileInfo") {
      r.Seek(child->childrenStart);
      while (r.ok() && r.pos() + 6 <= child->end) {
        auto table = ReadNode(r, child->end, false);
        if (!table) return std::nullopt;
        StringTable st;
        st.key = table->key;
        r.Seek(table->childrenStart);
        while (r.ok() && r.pos() + 6 <= table->end) {
          auto s = ReadNode(r, table->end, true);
          if (!s) return std::nullopt;
          // The text runs to the end of the node; the count of characters
          // written by compilers differs on whether it includes the NUL.
          std::u16string text;
          // Reads data directly, past valueEnd if need be. ReadNode has bounded s->end by the
          // block, so p + 1 stays in range.
          for (std::size_t p = s->valueStart; p + 1 < s->end; p += 2) {
            char16_t c = data[p] | (data[p + 1] << 8);
            if (c == 0) break;
            text.push_back(c);
          }
          st.strings.emplace_back(s->key, text);
          r.Seek(s->end);
          r.Align(4);
        }
        info.stringTables.push_back(std::move(st));
        r.Seek(table->end);
        r.Align(4);
      }
    } else if (child->key == u"VarFileInfo") {
      r.Seek(child->childrenStart);
      while (r.ok() && r.pos() + 6 <= child->end) {
        auto var = ReadNode(r, child->end, false);
        if (!var) return std::nullopt;
        if (var->key == u"Translation") {
          // Each entry is one 32-bit value, with the language in the low half and the code page in
          // the high half: 09 04 B0 04 gives 0x04B00409.
          r.Seek(var->valueStart);
          while (r.ok() && r.pos() + 4 <= var->valueEnd)
            info.translations.push_back(r.U32("translation"));
        }
        r.Seek(var->end);
        r.Align(4);
      }
    }
    // Moving on from the node's own end skips children of unknown kinds and anything left unread
    // in known ones.
    r.Seek(child->end);
    r.Align(4);
  }
  if (!r.ok()) return std::nullopt;
  return info;
}

}  // namespace dlg
