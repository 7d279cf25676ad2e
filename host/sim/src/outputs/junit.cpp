// JUnit XML, the report format CI servers show as test results: a
// <testsuite> per scenario, a <testcase> per expectation line, and a
// <testcase> for the run itself, whose <error> lists the errors the scenario
// did not expect.  Written whole at the end, since the root element carries
// the totals.
//
// Calls the results' definition (sim/results.h), the outputs' text escapes
// (outputs/text.h) and the C library only.
#include "sim/results.h"
#include "sim/timeline.h"

#include "outputs/text.h"

#include <cinttypes>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
namespace {

// Appends `s` as XML character data (or, with `attribute`, as an attribute
// value between double quotes).  Markup characters are escaped; what XML 1.0
// cannot carry at all is shown as the other outputs show it (ValidUtf8 and
// Printable of sim/timeline.h): a byte that is not UTF-8 and an ASCII
// control character as "\xNN", the noncharacters U+FFFE and U+FFFF as
// "\uNNNN".  Tab, newline and carriage return are written as character
// references where a parser would otherwise change them (a carriage return
// anywhere, all three in an attribute), so the report always parses and
// reads back as written.
void AppendXml(std::string* out, std::string_view s, bool attribute = false) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = text::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      text::AppendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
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
        *out += "&apos;";
        break;
      case '\t':
        *out += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        *out += attribute ? "&#10;" : "\n";
        break;
      case '\r':
        *out += "&#13;";
        break;
      default:
        if (cp < 0x20) {
          text::AppendByteEscape(out, static_cast<unsigned char>(cp));
        } else if (cp == 0xfffe || cp == 0xffff) {
          text::AppendCodePointEscape(out, cp);
        } else {
          out->append(s.substr(i, n));
        }
    }
    i += n;
  }
}

std::string Xml(std::string_view s) {
  std::string out;
  AppendXml(&out, s);
  return out;
}

std::string Attr(std::string_view s) {
  std::string out;
  AppendXml(&out, s, true);
  return out;
}

// "scenarios/drain.scn" -> "scenarios.drain": the dotted class name by which
// CI viewers group test cases.
std::string ClassName(std::string name) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".scn") == 0)
    name.resize(name.size() - 4);
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '.') c = '.';
  return name.empty() ? "scenario" : name;
}

class JunitSink final : public Sink {
 public:
  JunitSink(std::FILE* out, std::string shard) : out_(out), shard_(std::move(shard)) {}

  void OnRunStart(const RunStart& start) override {
    runs_.emplace_back();
    runs_.back().scenario = start.scenario;
  }
  void OnSample(const Sample&) override {}
  bool TakesSamples() const override { return false; }
  void OnEvent(const Event& e) override { Current().Add(e); }
  void OnExpectation(const Expectation& x) override { Current().Add(x); }
  void Finish(const Summary& m) override {
    Current().summary = m;
    if (Current().scenario.empty()) Current().scenario = m.scenario;
  }

  void Close() override {
    std::uint64_t tests = 0, failures = 0, errors = 0;
    double seconds = 0;
    std::string body;
    std::size_t index = 0;
    for (const results::Run& r : runs_) {
      const std::uint64_t suiteFailures = r.lines.Failed();
      const std::uint64_t suiteErrors = r.UnexpectedErrors() ? 1 : 0;
      const std::uint64_t suiteTests = r.lines.all().size() + 1;
      tests += suiteTests;
      failures += suiteFailures;
      errors += suiteErrors;
      seconds += r.summary.wallSeconds;
      const std::string cls = Attr(ClassName(r.scenario));
      char head[256];
      std::snprintf(head, sizeof head,
                    "\" tests=\"%" PRIu64 "\" failures=\"%" PRIu64 "\" errors=\"%" PRIu64
                    "\" skipped=\"0\" time=\"%.3f\">\n",
                    suiteTests, suiteFailures, suiteErrors, r.summary.wallSeconds);
      body += "  <testsuite name=\"" + Attr(r.scenario);
      // Unique among the suites of every shard once their reports are merged.
      if (!shard_.empty()) body += "\" id=\"" + Attr(shard_) + ":" + std::to_string(index);
      ++index;
      body += head;
      body += "    <properties>\n";
      if (!shard_.empty())
        body += "      <property name=\"shard\" value=\"" + Attr(shard_) + "\"/>\n";
      body += "      <property name=\"seed\" value=\"" + std::to_string(r.summary.seed) + "\"/>\n";
      body += "      <property name=\"virtual_time\" value=\"" +
              Attr(FormatDuration(r.summary.virtualMs)) + "\"/>\n";
      body += "    </properties>\n";
      for (const auto& [line, l] : r.lines.all()) {
        body += "    <testcase name=\"" + Attr(results::LineName(l)) + "\" classname=\"" + cls +
                "\" file=\"" + Attr(r.scenario) + "\" line=\"" + std::to_string(l.line) +
                "\" time=\"0\">\n";
        if (l.failed) {
          body += "      <failure type=\"expectation\" message=\"" +
                  Attr(results::FailureMessage(l)) + "\">";
          for (const Expectation& x : l.kept)
            body +=
                Xml(r.scenario + ":" + std::to_string(x.line) + ": at " + results::FailureText(x)) +
                "\n";
          if (l.failedReports > l.kept.size())
            body += "... and " + std::to_string(l.failedReports - l.kept.size()) +
                    " more reports\n";
          body += "</failure>\n";
        }
        body += "    </testcase>\n";
      }
      char runTime[32];
      std::snprintf(runTime, sizeof runTime, "%.3f", r.summary.wallSeconds);
      body += "    <testcase name=\"run without unexpected errors\" classname=\"" + cls +
              "\" time=\"" + runTime + "\">\n";
      if (const std::uint64_t n = r.UnexpectedErrors()) {
        body += "      <error type=\"error\" message=\"" +
                Attr(std::to_string(n) + " error" + (n == 1 ? "" : "s") +
                     " the scenario did not expect" +
                     (r.errors.empty() ? "" : ", first: " + r.errors.front().text)) +
                "\">";
        std::uint64_t listed = 0;
        for (const Event& e : r.errors) {
          body += Xml(FormatClock(e.at) + ": " + e.text) + "\n";
          listed += results::ErrorCount(e);
        }
        if (n > listed) body += "... and " + std::to_string(n - listed) + " more\n";
        body += "</error>\n";
      }
      body += "    </testcase>\n";
      body += "  </testsuite>\n";
    }
    const std::string name = shard_.empty() ? "voltmon-sim" : "voltmon-sim shard " + Attr(shard_);
    std::fprintf(out_,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<testsuites name=\"%s\" tests=\"%" PRIu64 "\" failures=\"%" PRIu64
                 "\" errors=\"%" PRIu64 "\" time=\"%.3f\">\n",
                 name.c_str(), tests, failures, errors, seconds);
    std::fputs(body.c_str(), out_);
    std::fputs("</testsuites>\n", out_);
    std::fflush(out_);
  }

 private:
  results::Run& Current() {
    if (runs_.empty()) runs_.emplace_back();
    return runs_.back();
  }

  std::FILE* out_;
  std::string shard_;
  std::vector<results::Run> runs_;
};

}  // namespace

std::unique_ptr<Sink> MakeJunitSink(std::FILE* out, std::string shard) {
  return std::make_unique<JunitSink>(out, std::move(shard));
}

}  // namespace sim
