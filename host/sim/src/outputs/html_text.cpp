// Text from outside the program as the HTML report writes it, and the
// chart's SVG made fit for the page (see html_text.h).
#include "outputs/html_text.h"

#include "outputs/text.h"

#include <map>

namespace sim::html {

// The markup characters as references, tab and newline as they are, and
// everything else as Printable writes it, so that the page shows text from
// outside as the other outputs do.
void AppendText(std::string* out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      case '\t':
      case '\n':
        *out += s[i];
        break;
      default:
        i += text::AppendPrintable(out, s, i);
        continue;
    }
    ++i;
  }
}

std::string Text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendText(&out, s);
  return out;
}

namespace {

// Renames ids in the order they first appear, whatever the drawing called
// them.
class IdMap {
 public:
  explicit IdMap(std::string_view prefix) : prefix_(prefix) {}
  std::string operator()(std::string_view id) {
    auto [it, added] = ids_.try_emplace(std::string(id), 0);
    if (added) it->second = ++count_;
    return prefix_ + std::to_string(it->second);
  }

 private:
  std::string prefix_;
  std::map<std::string, int, std::less<>> ids_;
  int count_ = 0;
};

bool At(std::string_view s, std::size_t i, std::string_view what) {
  return s.substr(i, what.size()) == what;
}

// The root element's start tag without width and height, with `attributes`.
std::string RootTag(std::string_view tag, std::string_view attributes) {
  std::string out;
  for (std::size_t i = 0; i < tag.size();) {
    if (At(tag, i, " width=\"") || At(tag, i, " height=\"")) {
      const std::size_t open = tag.find('"', i);
      const std::size_t close = tag.find('"', open + 1);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    out += tag[i++];
  }
  if (!out.empty() && out.back() == '>') out.pop_back();
  if (!attributes.empty()) (out += ' ') += attributes;
  return out + ">";
}

}  // namespace

std::string InlineSvg(std::string_view svg, std::string_view prefix, std::string_view attributes,
                      std::string_view overlay) {
  const std::size_t root = svg.find("<svg");
  const std::size_t rootEnd = root == std::string_view::npos ? root : svg.find('>', root);
  const std::size_t end = svg.rfind("</svg>");
  if (rootEnd == std::string_view::npos || end == std::string_view::npos || end < rootEnd)
    return "";
  std::string out = RootTag(svg.substr(root, rootEnd + 1 - root), attributes);
  IdMap rename(prefix);
  static constexpr std::string_view kNames[][2] = {
      {"id=\"", "\""}, {"href=\"#", "\""}, {"url(#", ")"}};
  for (std::size_t i = rootEnd + 1; i < end;) {
    bool renamed = false;
    for (const auto& [open, close] : kNames) {
      if (!At(svg, i, open)) continue;
      const std::size_t from = i + open.size();
      const std::size_t to = svg.find(close, from);
      if (to == std::string_view::npos || to > end) break;
      ((out += open) += rename(svg.substr(from, to - from))) += close;
      i = to + close.size();
      renamed = true;
      break;
    }
    if (!renamed) out += svg[i++];
  }
  return (out += overlay) += "</svg>";
}

}  // namespace sim::html
