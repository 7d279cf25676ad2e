// Drawing of a dialog: one layout, painted either as SVG text or, when cairo
// is available, into a PNG image.
#include <dialog/render.h>

#include <fstream>
#include <sstream>

#ifdef DLG_HAVE_CAIRO
#include <cairo.h>
#endif

namespace dlg {
namespace {

// Channels run from 0 to 255: SvgPainter prints each as two hex digits and CairoPainter divides
// each by 255.
struct Rgb {
  int r, g, b;
};
constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kFace{192, 192, 192}, kShadow{128, 128, 128},
    kCaption{0, 0, 128};
// 8 / 72 * 96 is 10.67, taken as a whole 11. Both painters use it, so the SVG and the PNG agree on
// text size.
constexpr double kFontPx = 11.0;  // 8 points at 96 dots per inch

// The few operations the layout needs.
class Painter {
 public:
  virtual ~Painter() = default;
  virtual void Fill(double x, double y, double w, double h, Rgb c) = 0;
  // The rectangle is the centre line of a one-pixel stroke, so callers pass half-pixel corners: x
  // 0.5 with width w - 1 inks columns 0 to w - 1 exactly. The default for dotted exists only here;
  // the overrides don't repeat it, so short calls must go through Painter&.
  virtual void Frame(double x, double y, double w, double h, Rgb c, bool dotted = false) = 0;
  virtual void Line(double x1, double y1, double x2, double y2, Rgb c, double width) = 0;
  // Text with its left end (or its centre) at x and its vertical centre at y.
  virtual void Text(double x, double y, const std::string& utf8, Rgb c, bool bold,
                    bool centred) = 0;
};

// Later lines cover earlier ones. With h = 20 the black edge takes pixel row 19 and the shadow row
// 18, just inside it.
void Raised(Painter& p, double x, double y, double w, double h) {
  p.Fill(x, y, w, h, kFace);
  p.Line(x, y + 0.5, x + w - 1, y + 0.5, kWhite, 1);
  p.Line(x + 0.5, y, x + 0.5, y + h - 1, kWhite, 1);
  p.Line(x, y + h - 0.5, x + w, y + h - 0.5, kBlack, 1);
  p.Line(x + w - 0.5, y, x + w - 0.5, y + h, kBlack, 1);
  p.Line(x + 1, y + h - 1.5, x + w - 1, y + h - 1.5, kShadow, 1);
  p.Line(x + w - 1.5, y + 1, x + w - 1.5, y + h - 1, kShadow, 1);
}

// An estimate from the character count, not from font metrics; it only sizes the focus frame of a
// check box.
double TextWidth(const std::wstring& text) { return text.size() * kBaseUnitX; }

// Works in unscaled window pixels with the origin at the window's top left corner; the callers
// apply the scale. Painting goes back to front, so a control later in v.controls covers an earlier
// one where they overlap.
void Layout(Painter& p, const DialogView& v) {
  const double w = v.window.width, h = v.window.height;
  // Frame and client area.
  p.Fill(0, 0, w, h, kFace);
  p.Frame(0.5, 0.5, w - 1, h - 1, kBlack);
  // Control rectangles are relative to the client area, so this offset moves them into window
  // coordinates: a client area at 103 in a window at 100 shifts every control by 3.
  const double ox = v.client.x - v.window.x, oy = v.client.y - v.window.y;
  // Caption bar with the title and, at its right end, OK and close.
  if ((v.style & WS_CAPTION) == WS_CAPTION) {
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set to get here; a plain
    // border draws no bar.
    const double cx = kFrameWidth, cy = kFrameWidth, cw = w - 2 * kFrameWidth, ch = kCaptionHeight;
    p.Fill(cx, cy, cw, ch, kCaption);
    p.Text(cx + 4, cy + ch / 2, Narrow(v.caption), kWhite, true, false);
    // The left edge of the space already used, moving left as buttons are placed. If it starts at
    // 195 and bh is 14, close takes 179 to 195, the gap leaves 177, and OK takes 153 to 177.
    // Without a system menu, OK moves to the far right.
    double right = cx + cw - 2;
    const double bh = ch - 4, by = cy + 2;
    if (v.style & WS_SYSMENU) {
      const double bw = bh + 2;
      right -= bw;
      Raised(p, right, by, bw, bh);
      p.Line(right + 5, by + 4, right + bw - 5, by + bh - 4, kBlack, 1.5);
      p.Line(right + bw - 5, by + 4, right + 5, by + bh - 4, kBlack, 1.5);
      right -= 2;
    }
    if (v.exStyle & WS_EX_CAPTIONOKBTN) {
      const double bw = 24;
      right -= bw;
      Raised(p, right, by, bw, bh);
      p.Text(right + bw / 2, by + bh / 2, "OK", kBlack, true, true);
    }
  }
  for (const ControlView& c : v.controls) {
    if (!c.visible) continue;
    const double x = ox + c.pixels.x, y = oy + c.pixels.y, cw = c.pixels.width,
                 chh = c.pixels.height;
    const Rgb ink = c.enabled ? kBlack : kShadow;
    // The button type is a number in the low style bits, not a set of flags, hence the mask and
    // the equality tests. Other window classes use these bits differently, so it counts only once
    // the class is known to be button.
    const DWORD type = c.style & BS_TYPEMASK;
    if (c.windowClass == L"button" && (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX)) {
      const double box = 13, bx = x, by = y + (chh - box) / 2;
      p.Fill(bx, by, box, box, kWhite);
      p.Frame(bx + 0.5, by + 0.5, box - 1, box - 1, kBlack);
      // Any state other than BST_CHECKED leaves the box empty.
      if (c.check == BST_CHECKED) {
        p.Line(bx + 3, by + 6.5, bx + 5.5, by + 9, ink, 2);
        p.Line(bx + 5.5, by + 9, bx + 10, by + 3.5, ink, 2);
      }
      const double tx = bx + box + 4;
      p.Text(tx, y + chh / 2, Narrow(c.text), ink, false, false);
      // The frame surrounds the label, not the whole control, and is cut off at the control's
      // right edge. With x = 0 and cw = 60, tx is 17, so the width is at most 44 and the right
      // stroke is centred on 59.5, the last pixel column.
      if (c.focused)
        p.Frame(tx - 1.5, y + 0.5, std::min(TextWidth(c.text) + 2, x + cw - tx + 1), chh - 1,
                kBlack, true);
    } else if (c.windowClass == L"button") {
      Raised(p, x, y, cw, chh);
      // This outline lies one pixel outside the control's own rectangle, so it can touch a close
      // neighbour.
      if (c.focused || type == BS_DEFPUSHBUTTON) p.Frame(x - 0.5, y - 0.5, cw + 1, chh + 1, kBlack);
      p.Text(x + cw / 2, y + chh / 2, Narrow(c.text), ink, false, true);
      if (c.focused) p.Frame(x + 3.5, y + 3.5, cw - 7, chh - 7, kBlack, true);
    } else {
      p.Text(x, y + chh / 2, Narrow(c.text), ink, false, false);
    }
  }
}

// Going byte by byte suits UTF-8, whose multi-byte sequences contain no ASCII bytes. One pass also
// keeps the '&' of an entity just written from being escaped again.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Color(Rgb c) {
  // Room for '#', six digits and the NUL; kCaption gives "#000080".
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// Elements are written in call order, which is also SVG's painting order. RenderSvg writes the
// opening and closing tags into the same stream, around the call of Layout.
class SvgPainter final : public Painter {
 public:
  std::ostringstream out;
  void Fill(double x, double y, double w, double h, Rgb c) override {
    out << "  <rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
        << "\" fill=\"" << Color(c) << "\"/>\n";
  }
  void Frame(double x, double y, double w, double h, Rgb c, bool dotted) override {
    out << "  <rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
        << "\" fill=\"none\" stroke=\"" << Color(c) << "\" stroke-width=\"1\""
        << (dotted ? " stroke-dasharray=\"1 1\"" : "") << "/>\n";
  }
  void Line(double x1, double y1, double x2, double y2, Rgb c, double width) override {
    out << "  <line x1=\"" << x1 << "\" y1=\"" << y1 << "\" x2=\"" << x2 << "\" y2=\"" << y2
        << "\" stroke=\"" << Color(c) << "\" stroke-width=\"" << width << "\"/>\n";
  }
  void Text(double x, double y, const std::string& utf8, Rgb c, bool bold, bool centred) override {
    out << "  <text x=\"" << x << "\" y=\"" << y << "\" fill=\"" << Color(c)
        << "\" dominant-baseline=\"central\"" << (centred ? " text-anchor=\"middle\"" : "")
        << (bold ? " font-weight=\"bold\"" : "") << ">" << Escape(utf8) << "</text>\n";
  }
};

#ifdef DLG_HAVE_CAIRO
// Borrows the context, which RenderPng creates and destroys. Colour and line width persist in a
// cairo context, so each operation sets what it needs first.
class CairoPainter final : public Painter {
 public:
  explicit CairoPainter(cairo_t* cr) : cr_(cr) {}
  void Fill(double x, double y, double w, double h, Rgb c) override {
    Set(c);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_fill(cr_);
  }
  void Frame(double x, double y, double w, double h, Rgb c, bool dotted) override {
    Set(c);
    cairo_set_line_width(cr_, 1);
    const double dash[] = {1.0};
    cairo_set_dash(cr_, dash, dotted ? 1 : 0, 0);
    cairo_rectangle(cr_, x, y, w, h);
    cairo_stroke(cr_);
    // Line doesn't set a dash, so a pattern left on here would make the lines after a focus frame
    // dotted.
    cairo_set_dash(cr_, dash, 0, 0);
  }
  void Line(double x1, double y1, double x2, double y2, Rgb c, double width) override {
    Set(c);
    cairo_set_line_width(cr_, width);
    cairo_move_to(cr_, x1, y1);
    cairo_line_to(cr_, x2, y2);
    cairo_stroke(cr_);
  }
  void Text(double x, double y, const std::string& utf8, Rgb c, bool bold, bool centred) override {
    Set(c);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, kFontPx);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, utf8.c_str(), &e);
    // Centres the inked box, not the advance width. Vertically, a height of 8 with a y_bearing of
    // -8 puts the baseline at y + 4.
    double left = centred ? x - (e.width / 2 + e.x_bearing) : x;
    cairo_move_to(cr_, left, y - (e.height / 2 + e.y_bearing));
    cairo_show_text(cr_, utf8.c_str());
  }

 private:
  void Set(Rgb c) { cairo_set_source_rgb(cr_, c.r / 255.0, c.g / 255.0, c.b / 255.0); }
  cairo_t* cr_;
};
#endif

}  // namespace

std::string RenderSvg(const DialogView& view, int scale) {
  SvgPainter p;
  // Only the outer size is multiplied; the viewBox stays in window pixels. A 240 by 160 window at
  // scale 2 gives width 480 with a viewBox 240 wide, and Layout needs no knowledge of the scale.
  const int w = view.window.width, h = view.window.height;
  p.out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w * scale << "\" height=\""
        << h * scale << "\" viewBox=\"0 0 " << w << " " << h << "\" font-family=\"Tahoma, "
        << "Verdana, sans-serif\" font-size=\"" << kFontPx << "\" shape-rendering=\"crispEdges\">\n"
        << "  <title>" << Escape(Narrow(view.caption)) << "</title>\n";
  Layout(p, view);
  p.out << "</svg>\n";
  return p.out.str();
}

bool PngSupported() {
#ifdef DLG_HAVE_CAIRO
  return true;
#else
  return false;
#endif
}

bool RenderPng(const DialogView& view, const std::string& path, int scale, std::string* error) {
#ifdef DLG_HAVE_CAIRO
  // Cairo's creation calls return an object in an error state rather than null, and drawing on it
  // does nothing. A failure here therefore shows up in the status of the PNG write, the one place
  // it is checked.
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_ARGB32, view.window.width * scale, view.window.height * scale);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  CairoPainter p(cr);
  Layout(p, view);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error) *error = "cannot write " + path + ": " + cairo_status_to_string(status);
    return false;
  }
  return true;
#else
  (void)view;
  (void)path;
  (void)scale;
  // Fails without creating a file; callers can ask PngSupported first.
  if (error) *error = "PNG output is not built in (needs cairo); write an SVG file instead";
  return false;
#endif
}

}  // namespace dlg
