// The registry as REGEDIT4 text, the way device images are configured.
//
//   REGEDIT4
//   ; comment
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Battery]
//   "Dll"="voltmon.dll"              REG_SZ; escapes \\ and \" only
//   "Flags"=dword:00000008           REG_DWORD, 1 to 8 hex digits
//   "Blob"=hex:01,02,\               REG_BINARY; a trailing backslash
//     03                             continues the list on the next line
//   "Multi"=hex(7):61,00,00,00,00,00 any type as raw bytes (7: REG_MULTI_SZ)
//   @="default value"                the key's default value
//   "Old"=-                          deletes a value defined earlier
//   [-HKEY_LOCAL_MACHINE\Obsolete]   deletes a key defined earlier
//
// Text is UTF-8; strings become UTF-16LE bytes with a terminating NUL, and
// raw hex bytes are stored as they stand.  Loading parses the whole text into
// a new tree and only then replaces the registry, so a malformed file changes
// nothing; the error names the file and line.  Saving writes every key (empty
// ones too), children and values sorted by name, and writes any string that
// the text form could not reproduce exactly as hex(1).
#include "registry.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ceos::detail {
namespace {

// The carriage return is left out here, so only Trim drops it. Inside a line it counts as an
// ordinary character.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Lines are split at the line feed alone, so text with CRLF endings leaves a carriage return at
// the end of each line, which this strips. The result is a view into the same text and lives no
// longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 0x1F. A maxDigits of 8 or
// less keeps the shift from losing bits of the 32-bit result. On failure *out is left as it was.
bool ParseHexNumber(std::string_view s, std::size_t maxDigits, std::uint32_t* out) {
  if (s.empty() || s.size() > maxDigits) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  *out = v;
  return true;
}

bool OnlyCommentLeft(std::string_view rest) {
  rest = Trim(rest);
  return rest.empty() || rest.front() == ';';
}

// A single forward pass over the text that fills the caller's tree as it goes and stops at the
// first error, so after a failure the tree may be partly filled. It keeps views of the text and
// file name, which must outlive it. key_ carries the open section from one line to the next, and
// line_ tells Fail where the parser stands.
class Parser {
 public:
  Parser(std::string_view text, std::string_view fileName, RegTree* tree, std::string* error)
      : file_(fileName), tree_(tree), error_(error) {
    std::size_t start = 0;
    while (start <= text.size()) {
      // Text that ends in a line feed yields one more, empty line: "a\nb\n" becomes "a", "b" and
      // "". Keeping empty lines makes the index match the line number in error messages.
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) {
        lines_.push_back(text.substr(start));
        break;
      }
      lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // Trim does not remove a UTF-8 byte order mark, so without this step the header comparison in
    // Run would fail.
    if (!lines_.empty() && lines_[0].substr(0, 3) == "\xEF\xBB\xBF") lines_[0].remove_prefix(3);
  }

  bool Run() {
    std::size_t i = 0;
    while (i < lines_.size() && Trim(lines_[i]).empty()) ++i;
    if (i == lines_.size()) return Fail(1, "empty file: expected the \"REGEDIT4\" header");
    // Only blank lines may come before the header. A comment there is refused, and the match is
    // case-sensitive.
    if (Trim(lines_[i]) != "REGEDIT4") return Fail(i + 1, "expected the \"REGEDIT4\" header");
    for (++i; i < lines_.size(); ++i) {
      line_ = i;
      std::string_view t = Trim(lines_[i]);
      if (t.empty() || t.front() == ';') continue;
      // Value gets the address of the loop index because a hex list may use up further lines. The
      // loop then resumes after the last line taken.
      bool ok = t.front() == '[' ? Section(t) : Value(t, &i);
      if (!ok) return false;
    }
    return true;
  }

 private:
  // Returns false in every case, so a caller can report and give up in one return statement. This
  // overload takes a line number counted from 1.
  bool Fail(std::size_t line, const std::string& message) {
    *error_ = std::string(file_) + ":" + std::to_string(line) + ": " + message;
    return false;
  }
  bool Fail(const std::string& message) { return Fail(line_ + 1, message); }

  bool Wide(std::string_view utf8, std::wstring* out) {
    if (!FromUtf8(utf8, out)) return Fail("text is not valid UTF-8");
    return true;
  }

  bool Section(std::string_view t) {
    std::size_t close = t.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' after the key name");
    if (!OnlyCommentLeft(t.substr(close + 1))) return Fail("unexpected text after ']'");
    std::string_view inner = t.substr(1, close - 1);
    bool remove = !inner.empty() && inner.front() == '-';
    if (remove) inner.remove_prefix(1);
    std::wstring path;
    if (!Wide(inner, &path)) return false;
    std::size_t slash = path.find(L'\\');
    // With no backslash, slash is npos and the whole text is the root name. For
    // HKEY_LOCAL_MACHINE\Drivers the slash is at 18, the first 18 characters are the root, and the
    // index found is 2.
    std::wstring root = Fold(path.substr(0, slash));
    // kRootCount is one past the last valid index and stands for "not found".
    std::size_t index = kRootCount;
    for (std::size_t r = 0; r < kRootCount; ++r) {
      if (Fold(kRootNames[r]) == root) index = r;
    }
    if (index == kRootCount) {
      return Fail("unknown root key \"" + ToUtf8(path.substr(0, slash)) + "\"");
    }
    std::vector<std::wstring> parts;
    // SplitKeyPath accepts an empty path and returns no parts, so a header such as [HKEY_USERS\]
    // has to be caught by the parts.empty() test.
    if (slash != std::wstring::npos &&
        (!SplitKeyPath(std::wstring_view(path).substr(slash + 1), &parts) || parts.empty())) {
      return Fail("empty or overlong key name in \"" + std::string(inner) + "\"");
    }
    std::shared_ptr<RegKey> node = tree_->roots[index];
    if (remove) {
      if (parts.empty()) return Fail("a root key cannot be deleted");
      // Stops one component short, at the parent of the key to delete. If a key on the way is
      // missing, node becomes null and nothing is erased: deleting an absent key is not an error.
      for (std::size_t k = 0; node && k + 1 < parts.size(); ++k) {
        auto it = node->keys.find(Fold(parts[k]));
        node = it == node->keys.end() ? nullptr : it->second;
      }
      if (node) node->keys.erase(Fold(parts.back()));
      // No section is open after a deletion, so a value line that follows directly is refused by
      // Value.
      key_ = nullptr;
      return true;
    }
    for (const std::wstring& part : parts) {
      // The lookup inserts a null slot for a new name, which is how a new key is told from an
      // existing one. A section named again continues the same key, which keeps the case it was
      // first written with.
      auto& slot = node->keys[Fold(part)];
      if (!slot) {
        slot = std::make_shared<RegKey>();
        slot->name = part;
      }
      node = slot;
    }
    key_ = node;
    return true;
  }

  // A quoted string starting at s[*pos] == '"'; *pos ends after the quote.
  bool QuotedString(std::string_view s, std::size_t* pos, std::wstring* out) {
    // The string is gathered as UTF-8 bytes and converted once at the end. Comparing single bytes
    // is sound because every byte of a multi-byte UTF-8 character is 0x80 or above and so cannot
    // look like a quote or backslash.
    std::string bytes;
    std::size_t p = *pos + 1;
    for (;; ++p) {
      if (p >= s.size()) return Fail("unterminated string");
      char c = s[p];
      if (c == '"') break;
      if (c == '\\') {
        if (p + 1 >= s.size()) return Fail("unterminated string");
        // The character after the backslash is consumed here, so an escaped quote does not end the
        // string.
        char e = s[++p];
        if (e != '\\' && e != '"') return Fail(std::string("unsupported escape \"\\") + e + "\"");
        bytes.push_back(e);
        continue;
      }
      bytes.push_back(c);
    }
    *pos = p + 1;
    return Wide(bytes, out);
  }

  bool Value(std::string_view t, std::size_t* lineIndex) {
    if (!key_) return Fail("value outside a key section");
    std::size_t pos = 0;
    RegValue value;
    // For @ the name stays empty, so @ and "" address the same default value.
    if (t.front() == '@') {
      pos = 1;
    } else if (t.front() == '"') {
      if (!QuotedString(t, &pos, &value.name)) return false;
    } else {
      return Fail("expected a quoted value name or @");
    }
    while (pos < t.size() && IsSpace(t[pos])) ++pos;
    if (pos >= t.size() || t[pos] != '=') return Fail("expected '=' after the value name");
    ++pos;
    while (pos < t.size() && IsSpace(t[pos])) ++pos;
    std::string_view data = t.substr(pos);
    const std::wstring folded = Fold(value.name);

    if (!data.empty() && data.front() == '-') {
      if (!OnlyCommentLeft(data.substr(1))) return Fail("unexpected text after '-'");
      // Erasing a value that is not there does nothing and still succeeds.
      key_->values.erase(folded);
      return true;
    }
    if (!data.empty() && data.front() == '"') {
      std::size_t p = 0;
      std::wstring text;
      if (!QuotedString(data, &p, &text)) return false;
      if (!OnlyCommentLeft(data.substr(p))) return Fail("unexpected text after the string");
      value.type = REG_SZ;
      value.data = ceos::Utf16Bytes(text);
    } else if (data.substr(0, 6) == "dword:") {
      std::string_view digits = data.substr(6);
      std::size_t end = 0;
      while (end < digits.size() && HexDigit(digits[end]) >= 0) ++end;
      std::uint32_t v = 0;
      // The scan above takes every hex digit it meets, so a ninth digit is refused here rather
      // than dropped. For "8 ; note" the number is "8" and the rest must be blank or a comment.
      if (!ParseHexNumber(digits.substr(0, end), 8, &v)) {
        return Fail("dword needs 1 to 8 hex digits");
      }
      if (!OnlyCommentLeft(digits.substr(end))) return Fail("unexpected text after the dword");
      value.type = REG_DWORD;
      // The lowest byte comes first: dword:12345678 is stored as 78 56 34 12.
      value.data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                    static_cast<BYTE>(v >> 24)};
    } else if (data.substr(0, 3) == "hex") {
      std::string_view rest = data.substr(3);
      value.type = REG_BINARY;
      if (!rest.empty() && rest.front() == '(') {
        std::size_t close = rest.find(')');
        std::uint32_t type = 0;
        // For "(7):61" close is 2 and the type text is "7". Empty brackets give an empty text,
        // which ParseHexNumber refuses. Any other 32-bit type number is stored without a check
        // that it is a known type.
        if (close == std::string_view::npos ||
            !ParseHexNumber(rest.substr(1, close - 1), 8, &type)) {
          return Fail("hex(type) needs a type of 1 to 8 hex digits");
        }
        value.type = type;
        rest = rest.substr(close + 1);
      }
      if (rest.empty() || rest.front() != ':') return Fail("expected ':' after hex");
      if (!HexList(rest.substr(1), lineIndex, &value.data)) return false;
    } else {
      return Fail("unrecognised value data (expected \"string\", dword:, hex: or -)");
    }
    // Reached only when the whole value has parsed. A later line for the same name replaces the
    // earlier type, data and spelling of the name.
    key_->values[folded] = std::move(value);
    return true;
  }

  // Appends the bytes of one list to *out, moving *lineIndex over the continuation lines it reads.
  // An empty list is valid and gives a value with no data.
  bool HexList(std::string_view s, std::size_t* lineIndex, std::vector<BYTE>* out) {
    for (;;) {
      std::size_t comment = s.find(';');
      if (comment != std::string_view::npos) s = s.substr(0, comment);
      s = Trim(s);
      bool more = !s.empty() && s.back() == '\\';
      if (more) s.remove_suffix(1);
      std::size_t start = 0;
      // For "01,02," the commas are at 2 and 5, so the third token starts at 6, the end of the
      // text. It is empty and last, which is allowed.
      while (start <= s.size()) {
        std::size_t comma = s.find(',', start);
        std::string_view token = Trim(s.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        bool last = comma == std::string_view::npos;
        if (token.empty()) {
          // Only the end of a list (or of a continued line) may be empty.
          if (!last) return Fail("empty byte in hex list");
        } else {
          std::uint32_t byte = 0;
          if (!ParseHexNumber(token, 2, &byte)) {
            return Fail("bad byte \"" + std::string(token) + "\" in hex list");
          }
          out->push_back(static_cast<BYTE>(byte));
        }
        if (last) break;
        start = comma + 1;
      }
      // A blank or comment-only line after a continuation has no backslash, so it ends the list
      // without an error.
      if (!more) return true;
      if (++*lineIndex >= lines_.size()) return Fail("hex list continues past the end of the file");
      // Keeps line_ on the line being read, so a bad byte is reported there and not at the line
      // that began the value.
      line_ = *lineIndex;
      s = lines_[*lineIndex];
    }
  }

  std::string_view file_;
  RegTree* tree_;
  std::string* error_;
  // Views into the caller's text, not copies.
  std::vector<std::string_view> lines_;
  // Counted from 0; Fail adds 1 for the message.
  std::size_t line_ = 0;
  // Null before the first section and after a deleted one; Value refuses to run then.
  std::shared_ptr<RegKey> key_;
};

// The inverse of QuotedString: it escapes just the two characters that the parser unescapes, so
// C:\a is written as "C:\\a".
std::string Quote(std::wstring_view text) {
  std::string out = "\"";
  for (char c : ToUtf8(text)) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A REG_SZ whose bytes the quoted form reproduces exactly.
bool PrintableString(const std::vector<BYTE>& data, std::wstring* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  *text = ceos::FromUtf16Bytes(data.data(), data.size());
  for (wchar_t c : *text) {
    // A line feed would split the value across lines, and the format has no escape for control
    // characters.
    if (static_cast<std::uint32_t>(c) < 0x20) return false;
  }
  // Encoding the text again and comparing catches whatever the decoding hid, such as data stored
  // without its terminating NUL.
  return ceos::Utf16Bytes(*text) == data;
}

void WriteHex(std::string prefix, const std::vector<BYTE>& data, std::ostringstream& out) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line = std::move(prefix);
  for (std::size_t i = 0; i < data.size(); ++i) {
    line.push_back(kDigits[data[i] >> 4]);
    line.push_back(kDigits[data[i] & 0xF]);
    if (i + 1 < data.size()) {
      line.push_back(',');
      // A line is broken only when more bytes follow, so the last one never ends in a backslash. A
      // continuation line holds 25 bytes: two spaces and 25 times three characters make 77, the
      // first length above 75.
      if (line.size() > 75) {
        out << line << "\\\n";
        line = "  ";
      }
    }
  }
  out << line << "\n";
}

void WriteKey(const RegKey& key, const std::wstring& path, bool isRoot, std::ostringstream& out) {
  // The root keys exist in every tree, so a root without values needs no header. Any other key
  // gets one even when empty, or it would be lost on the next load.
  if (!isRoot || !key.values.empty()) {
    out << "\n[" << ToUtf8(path) << "]\n";
    for (const auto& [folded, v] : key.values) {
      std::string name = v.name.empty() ? "@" : Quote(v.name);
      std::wstring text;
      // The readable forms are used only for data they can hold exactly. A REG_DWORD that is not
      // four bytes long, for example, falls through to hex(4).
      if (v.type == REG_SZ && PrintableString(v.data, &text)) {
        out << name << "=" << Quote(text) << "\n";
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        // The top byte is made unsigned before the shift, since as a promoted int a value of 0x80
        // or more would reach the sign bit.
        std::uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                          (static_cast<std::uint32_t>(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "%08x", d);
        out << name << "=dword:" << buf << "\n";
      } else if (v.type == REG_BINARY) {
        WriteHex(name + "=hex:", v.data, out);
      } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "=hex(%x):", static_cast<unsigned>(v.type));
        WriteHex(name + buf, v.data, out);
      }
    }
  }
  // Each child is written under its full path, so the order of sections does not matter when
  // loading. The map is ordered by folded name, which makes the output the same for equal trees.
  for (const auto& [folded, child] : key.keys) {
    WriteKey(*child, path + L"\\" + child->name, false, out);
  }
}

}  // namespace

// On failure the tree may hold the part read so far, and the caller should discard it. On success
// *error is not touched.
bool ParseRegistryText(std::string_view text, std::string_view fileName, RegTree* tree,
                       std::string* error) {
  return Parser(text, fileName, tree, error).Run();
}

std::string FormatRegistryText(const RegTree& tree) {
  std::ostringstream out;
  out << "REGEDIT4\n";
  for (std::size_t r = 0; r < kRootCount; ++r) {
    WriteKey(*tree.roots[r], std::wstring(kRootNames[r]), true, out);
  }
  return out.str();
}

}  // namespace ceos::detail

namespace ceos {

using namespace detail;

bool LoadRegistryText(std::string_view text, std::string_view fileName, std::string* error) {
  auto tree = std::make_unique<RegTree>();
  // The parser writes its message through the pointer without a test, so it gets a local string;
  // the caller's error may be null.
  std::string message;
  if (!ParseRegistryText(text, fileName, tree.get(), &message)) {
    if (error != nullptr) *error = message;
    return false;
  }
  // Parsing worked on a private tree without the registry lock. SwapRegistry takes the lock just
  // for the exchange.
  SwapRegistry(std::move(tree));
  return true;
}

bool LoadRegistryFile(const std::filesystem::path& file, std::string* error) {
  // Binary mode passes the bytes on unchanged; Trim deals with any carriage returns.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = file.string() + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (error != nullptr) *error = file.string() + ": cannot read";
    return false;
  }
  return LoadRegistryText(text.str(), file.string(), error);
}

// CopyRegistry holds the registry lock only while copying, so the formatting runs on a private
// snapshot and does not hold up other threads.
std::string SaveRegistryText() { return FormatRegistryText(*CopyRegistry()); }

bool SaveRegistryFile(const std::filesystem::path& file, std::string* error) {
  // Written beside the target and renamed over it, so a failed save leaves
  // the previous file whole.
  std::filesystem::path temp = file;
  // The suffix is appended to the whole name, so device.reg becomes device.reg.saving in the same
  // directory, where a rename can replace the target.
  temp += ".saving";
  const std::string text = SaveRegistryText();
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Pushes buffered text out so that a write error shows in the stream state tested next. The
    // enclosing block then closes the file before it is renamed.
    out.flush();
    if (!out) {
      if (error != nullptr) *error = temp.string() + ": cannot write: " + std::strerror(errno);
      std::error_code ignored;
      // The error code form does not throw, and its result is dropped so the write error stays the
      // one reported.
      std::filesystem::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    // The message must be built before the cleanup, because remove overwrites ec.
    if (error != nullptr) *error = file.string() + ": cannot replace: " + ec.message();
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace ceos
