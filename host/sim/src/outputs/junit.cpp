// JUnit XML, the report format CI servers show as test results: a
// <testsuite> per scenario, a <testcase> per expectation line, and a
// <testcase> for the run itself, whose <error> lists the errors the scenario
// did not expect.  Written whole at the end, since the root element carries
// the totals.
//
// Calls the results' definition (sim/results.h) and the C library only.
#include "sim/results.h"
#include "sim/timeline.h"

#include <cinttypes>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
namespace {

// Appends `s` as XML character data or attribute text: markup characters
// escaped, control characters that XML 1.0 cannot carry shown as "\xNN",
// and bytes that are not UTF-8 replaced, so the report always parses.
void AppendXml(std::string* out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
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
        case '\n':
          out->push_back(static_cast<char>(c));
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            *out += buf;
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A well-formed sequence of 2 to 4 bytes (no overlongs, no surrogates)
    // is copied; anything else becomes U+FFFD.
    std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out->append(s.substr(i, n));
      i += n;
    } else {
      *out += "\xef\xbf\xbd";
      ++i;
    }
  }
}

std::string Xml(std::string_view s) {
  std::string out;
  AppendXml(&out, s);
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
  explicit JunitSink(std::FILE* out) : out_(out) {}

  void OnRunStart(const RunStart& start) override {
    runs_.emplace_back();
    runs_.back().scenario = start.scenario;
  }
  void OnSample(const Sample&) override {}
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
    for (const results::Run& r : runs_) {
      std::uint64_t suiteFailures = 0;
      for (const auto& [line, l] : r.lines) suiteFailures += l.failures ? 1 : 0;
      const std::uint64_t suiteErrors = r.UnexpectedErrors() ? 1 : 0;
      const std::uint64_t suiteTests = r.lines.size() + 1;
      tests += suiteTests;
      failures += suiteFailures;
      errors += suiteErrors;
      seconds += r.summary.wallSeconds;
      const std::string cls = Xml(ClassName(r.scenario));
      char head[256];
      std::snprintf(head, sizeof head,
                    "\" tests=\"%" PRIu64 "\" failures=\"%" PRIu64 "\" errors=\"%" PRIu64
                    "\" skipped=\"0\" time=\"%.3f\">\n",
                    suiteTests, suiteFailures, suiteErrors, r.summary.wallSeconds);
      body += "  <testsuite name=\"" + Xml(r.scenario) + head;
      body += "    <properties>\n";
      body += "      <property name=\"seed\" value=\"" + std::to_string(r.summary.seed) + "\"/>\n";
      body += "      <property name=\"virtual_time\" value=\"" +
              Xml(FormatDuration(r.summary.virtualMs)) + "\"/>\n";
      body += "    </properties>\n";
      for (const auto& [line, l] : r.lines) {
        body += "    <testcase name=\"" + Xml(results::LineName(l)) + "\" classname=\"" + cls +
                "\" file=\"" + Xml(r.scenario) + "\" line=\"" + std::to_string(l.line) +
                "\" time=\"0\">\n";
        if (l.failures) {
          const Expectation& first = l.kept.front();
          body += "      <failure type=\"expectation\" message=\"" +
                  Xml(results::FailureText(first) +
                      (l.failures > 1 ? " (" + std::to_string(l.failures) + " failures reported)"
                                      : "")) +
                  "\">";
          for (const Expectation& x : l.kept)
            body +=
                Xml(r.scenario + ":" + std::to_string(x.line) + ": at " + results::FailureText(x)) +
                "\n";
          if (l.failures > l.kept.size())
            body += "... and " + std::to_string(l.failures - l.kept.size()) + " more\n";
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
                Xml(std::to_string(n) + " error" + (n == 1 ? "" : "s") +
                    " the scenario did not expect" +
                    (r.errors.empty() ? "" : ", first: " + r.errors.front().text)) +
                "\">";
        for (const Event& e : r.errors) body += Xml(FormatClock(e.at) + ": " + e.text) + "\n";
        if (n > r.errors.size())
          body += "... and " + std::to_string(n - r.errors.size()) + " more\n";
        body += "</error>\n";
      }
      body += "    </testcase>\n";
      body += "  </testsuite>\n";
    }
    std::fprintf(out_,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<testsuites name=\"voltmon-sim\" tests=\"%" PRIu64 "\" failures=\"%" PRIu64
                 "\" errors=\"%" PRIu64 "\" time=\"%.3f\">\n",
                 tests, failures, errors, seconds);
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
  std::vector<results::Run> runs_;
};

}  // namespace

std::unique_ptr<Sink> MakeJunitSink(std::FILE* out) { return std::make_unique<JunitSink>(out); }

}  // namespace sim
