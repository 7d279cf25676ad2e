// What the HTML report writes of text it did not make: text from outside
// the program (scenario names, `say` lines, expectations as written, the
// installer's messages, error texts) as HTML text or attribute values, and
// a chart's SVG drawing made fit to sit inline in the page beside others.
//
// Calls the outputs' text escapes (outputs/text.h) only.
#pragma once

#include <string>
#include <string_view>

namespace sim::html {

// Appends `s` as HTML character data or as an attribute value between
// double quotes (both alike): the markup characters & < > " ' as character
// references, so no text can open a tag, end an attribute or a <script>,
// and what the other outputs show escaped shown alike (ValidUtf8 and
// Printable of sim/timeline.h): a byte that is not UTF-8, an ASCII control
// character but tab and newline as "\xNN", a carriage return as "\r", the
// C1 controls and the noncharacters U+FFFE and U+FFFF as "\uNNNN".  The
// result is also well-formed XML text.
void AppendText(std::string* out, std::string_view s);
std::string Text(std::string_view s);

// The chart's SVG document (as cairo writes it) as an element of the page:
// without its XML declaration; every id, and every reference to one (href
// "#..." and url(#...)), renamed to `prefix` and a number counted in the
// order of first appearance, so that several charts on one page keep apart
// and the same drawing always reads the same whatever ids the library
// counted; the root's fixed width and height left to the page's style
// (its viewBox keeps the proportions), with `attributes` added to it; and
// `overlay`, SVG elements in the drawing's units, painted last, over the
// chart.  The drawing holds no text of the scenario's (its text is glyph
// outlines), so ids and references are the only names in it.
std::string InlineSvg(std::string_view svg, std::string_view prefix, std::string_view attributes,
                      std::string_view overlay);

}  // namespace sim::html
