// The installer's compiled resources, field by field, as the resource
// compiler wrote them: the dialog template, the icon group and its images,
// the version block, and the language of each resource.
#include <dialog/resources.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace {

using dlg::ResId;

// Parses the compiled resource file named by QUILLON_RES_FILE once for the suite and compares the
// result, field by field, with literal values. SetUpTestSuite fills the shared vector, Get finds
// one entry by numeric type and name, and the tests hand that entry's bytes to the matching dlg
// parser. The fixture's tests only read the vector, so they can run in any order. The ResParser
// test stands outside the fixture: it reads the file itself and feeds damaged copies to the
// parser.
class InstallerResources : public ::testing::Test {
 protected:
  // A failed parse returns from the fatal assertion before the allocation, so resources_ stays
  // null and the delete in TearDownTestSuite does nothing.
  static void SetUpTestSuite() {
    std::string error;
    auto parsed = dlg::ReadResFile(QUILLON_RES_FILE, &error);
    ASSERT_TRUE(parsed) << error;
    resources_ = new std::vector<dlg::Resource>(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete resources_;
    resources_ = nullptr;
  }
  // ADD_FAILURE does not leave the function, so a reference must be returned even when the lookup
  // misses. The static object outlives the call, where a plain local would dangle. References to
  // found entries last until TearDownTestSuite.
  static const dlg::Resource& Get(std::uint16_t type, std::uint16_t name) {
    const dlg::Resource* r = dlg::FindResource(*resources_, type, ResId{name});
    if (!r) {
      ADD_FAILURE() << "no resource of type " << type << " named " << name;
      static const dlg::Resource none;
      return none;
    }
    return *r;
  }
  static std::vector<dlg::Resource>* resources_;
};
std::vector<dlg::Resource>* InstallerResources::resources_ = nullptr;

TEST_F(InstallerResources, HoldsExactlyTheDialogIconsGroupAndVersion) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> seen;
  for (const auto& r : *resources_) {
    // A type or name given as a string ends the test here, before Ordinal() is asked for a number.
    ASSERT_TRUE(r.type.IsOrdinal());
    ASSERT_TRUE(r.name.IsOrdinal());
    seen.emplace_back(r.type.Ordinal(), r.name.Ordinal());
  }
  // Both lists are sorted, so the order in the file does not matter, but a missing, extra or
  // duplicate resource still makes them differ.
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {{dlg::kRtIcon, 1},
                                                                   {dlg::kRtIcon, 2},
                                                                   {dlg::kRtDialog, 102},
                                                                   {dlg::kRtGroupIcon, 128},
                                                                   {dlg::kRtVersion, 1}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST_F(InstallerResources, LanguageOfEachResource) {
  for (const auto& r : *resources_) {
    // A language identifier keeps the primary language in its low ten bits and the sublanguage
    // above them: 0x0409 is language 0x09, sublanguage 1, and 0x0404 is language 0x04, sublanguage
    // 1.
    std::uint16_t expected = r.type == ResId{dlg::kRtIcon} || r.type == ResId{dlg::kRtGroupIcon}
                                 ? 0x0404   // Chinese (Traditional, Taiwan)
                                 : 0x0409;  // English (United States)
    EXPECT_EQ(r.language, expected) << "type " << r.type.Ordinal() << " name " << r.name.Ordinal();
  }
}

TEST_F(InstallerResources, DialogTemplateHeader) {
  std::string error;
  auto t = dlg::ParseDialog(Get(dlg::kRtDialog, 102).data, &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->style, 0x90C800C0u);
  EXPECT_EQ(t->exStyle, 0x80040000u);  // the title-bar OK button and an application window
  EXPECT_EQ(t->x, 0);
  EXPECT_EQ(t->y, 0);
  EXPECT_EQ(t->cx, 130);
  EXPECT_EQ(t->cy, 134);
  // In a dialog template a zero word here means no menu and the predefined dialog class; the
  // parser reports both as ordinal 0.
  EXPECT_EQ(t->menu, ResId{std::uint16_t{0}});
  EXPECT_EQ(t->windowClass, ResId{std::uint16_t{0}});
  EXPECT_EQ(t->caption, u"Setup 1.0");
  ASSERT_TRUE(t->pointSize.has_value());
  EXPECT_EQ(*t->pointSize, 8);
  EXPECT_EQ(t->typeface, u"System");
  EXPECT_EQ(t->items.size(), 3u);
}

// One expected control. The name only labels failures through SCOPED_TRACE; the other fields are
// compared with the parsed item.
struct ItemCase {
  const char* name;
  std::uint16_t id;
  std::u16string text;
  std::uint32_t style;
  std::int16_t x, y, cx, cy;
};

TEST_F(InstallerResources, DialogItemsInTabOrder) {
  const std::array<ItemCase, 3> cases = {{
      {"IDC_PATCH_GPS", 1000, u"Patch GPS", 0x50010003, 9, 9, 105, 9},
      {"IDC_PATCH_BATTERY_SERIAL", 1001, u"Patch for battery/serial issue", 0x50010003, 9, 28, 114,
       9},
      {"IDC_APPLY", 1002, u"OK", 0x50010000, 36, 93, 51, 12},
  }};
  auto t = dlg::ParseDialog(Get(dlg::kRtDialog, 102).data, nullptr);
  ASSERT_TRUE(t);
  // The loop indexes t->items by the range of cases, so a different count has to stop the test
  // first.
  ASSERT_EQ(t->items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ItemCase& c = cases[i];
    const dlg::DialogItem& item = t->items[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(item.id, c.id);
    EXPECT_EQ(item.windowClass, ResId{std::uint16_t{0x0080}});  // the button class
    // A title may be a string or an ordinal, so the expected text is wrapped in a ResId, which
    // also checks the kind.
    EXPECT_EQ(item.title, ResId{c.text});
    EXPECT_EQ(item.style, c.style);
    EXPECT_EQ(item.exStyle, 0u);
    EXPECT_EQ(item.x, c.x);
    EXPECT_EQ(item.y, c.y);
    EXPECT_EQ(item.cx, c.cx);
    EXPECT_EQ(item.cy, c.cy);
    EXPECT_TRUE(item.creationData.empty());
  }
}

TEST_F(InstallerResources, IconGroupHasTwoSixteenColourImages) {
  std::string error;
  auto g = dlg::ParseIconGroup(Get(dlg::kRtGroupIcon, 128).data, &error);
  ASSERT_TRUE(g) << error;
  EXPECT_EQ(g->type, 1);
  ASSERT_EQ(g->entries.size(), 2u);
  const int sizes[2] = {32, 16};
  for (std::size_t i = 0; i < 2; ++i) {
    const dlg::IconDirEntry& e = g->entries[i];
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(e.width, sizes[i]);
    EXPECT_EQ(e.height, sizes[i]);
    EXPECT_EQ(e.colorCount, 16);
    EXPECT_EQ(e.planes, 1);
    EXPECT_EQ(e.bitCount, 4);
    // The directory entry's id is the name of the icon resource that holds the image, and the byte
    // count in the entry must equal that resource's length.
    const dlg::Resource& image = Get(dlg::kRtIcon, e.id);
    EXPECT_EQ(image.data.size(), e.bytesInRes);
    auto h = dlg::ParseIconImage(image.data, &error);
    ASSERT_TRUE(h) << error;
    EXPECT_EQ(h->width, sizes[i]);
    EXPECT_EQ(h->height, 2 * sizes[i]);  // colour bits and mask
    EXPECT_EQ(h->bitCount, 4);
    // Header, 16-entry palette, 4-bit pixels and a 1-bit mask, rows of 4 bytes.
    std::size_t row4 = ((sizes[i] * 4 + 31) / 32) * 4, row1 = ((sizes[i] + 31) / 32) * 4;
    // For 32 pixels row4 is 16 and row1 is 4, giving 40 + 64 + 32 * 20 = 744 bytes. For 16 pixels
    // row4 is 8 and row1 is padded from 2 to 4, giving 40 + 64 + 16 * 12 = 296.
    EXPECT_EQ(image.data.size(), 40 + 16 * 4 + sizes[i] * (row4 + row1));
  }
}

TEST_F(InstallerResources, VersionBlock) {
  std::string error;
  auto v = dlg::ParseVersion(Get(dlg::kRtVersion, 1).data, &error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->fixed.signature, 0xFEEF04BDu);
  // Each 32-bit half packs two 16-bit parts, high part first, so 0x00010000 and 0x00000001 read as
  // 1, 0, 0, 1, the same version as the strings below.
  EXPECT_EQ(v->fixed.fileVersionMS, 0x00010000u);
  EXPECT_EQ(v->fixed.fileVersionLS, 0x00000001u);
  EXPECT_EQ(v->fixed.productVersionMS, 0x00010000u);
  EXPECT_EQ(v->fixed.productVersionLS, 0x00000001u);
  EXPECT_EQ(v->fixed.flagsMask, 0x3Fu);
  EXPECT_EQ(v->fixed.flags, 0u);
  EXPECT_EQ(v->fixed.fileOS, 4u);    // VOS__WINDOWS32
  EXPECT_EQ(v->fixed.fileType, 1u);  // VFT_APP
  EXPECT_EQ(v->fixed.fileSubtype, 0u);

  ASSERT_EQ(v->stringTables.size(), 1u);
  // The key is eight hex digits, language then code page: 0409 and 04B0 (1200, Unicode). The
  // translation value checked last holds the same pair with the code page in the high half.
  EXPECT_EQ(v->stringTables[0].key, u"040904B0");
  const std::vector<std::pair<std::u16string, std::u16string>> expected = {
      {u"CompanyName", u" "},
      {u"FileDescription", u"quillon WCE MFC Application"},
      {u"FileVersion", u"1, 0, 0, 1"},
      {u"InternalName", u"quillon"},
      {u"LegalTrademarks", u""},
      {u"OriginalFilename", u"quillon.exe"},
      {u"ProductName", u"quillon Application"},
      {u"ProductVersion", u"1, 0, 0, 1"},
  };
  EXPECT_EQ(v->stringTables[0].strings, expected);
  EXPECT_EQ(v->translations, std::vector<std::uint32_t>{0x04B00409u});
}

// The parser refuses damaged files instead of reading past their end.
TEST(ResParser, RefusesTruncatedAndInconsistentFiles) {
  std::string error;
  auto whole = dlg::ReadResFile(QUILLON_RES_FILE, &error);
  ASSERT_TRUE(whole) << error;
  std::ifstream in(QUILLON_RES_FILE, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // A .res file opens with an empty 32-byte entry, so the first real header starts at offset 32,
  // with its data size there and its header size at 36. Sizes are little-endian: setting the two
  // low bytes makes the data size at least 65535.
  std::vector<std::uint8_t> bigData = bytes;
  bigData[32] = 0xFF;  // the dialog's data size runs past the end
  bigData[33] = 0xFF;
  std::vector<std::uint8_t> smallHeader = bytes;
  smallHeader[36] = 8;  // a header size shorter than the fixed fields
  // The 40-byte cut leaves just the two size fields of the first real header.
  const std::vector<Case> cases = {
      {"cut inside a header", {bytes.begin(), bytes.begin() + 40}},
      {"cut inside data", {bytes.begin(), bytes.begin() + 100}},
      {"data size past the end", bigData},
      {"header size too small", smallHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one string, so clearing it makes the check below prove that this case wrote
    // its own message.
    error.clear();
    EXPECT_FALSE(dlg::ParseRes(c.bytes, &error));
    EXPECT_FALSE(error.empty());
  }
  // A dialog template cut short is refused too.
  const dlg::Resource* d = dlg::FindResource(*whole, dlg::kRtDialog, ResId{std::uint16_t{102}});
  ASSERT_NE(d, nullptr);
  std::vector<std::uint8_t> cut(d->data.begin(), d->data.end() - 6);
  EXPECT_FALSE(dlg::ParseDialog(cut, &error));
}

}  // namespace
