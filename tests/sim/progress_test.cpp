// The progress bar shares a terminal with the table: it is cleared before
// every row, redrawn no more than ten times a second, and gone at the end.
// The wall clock is the test's own, so nothing here waits.
#include "sim/timeline.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {
namespace {

Sample At(Millis t, BYTE percent) {
  Sample s;
  s.at = t;
  s.ok = true;
  s.status.BatteryLifePercent = percent;
  return s;
}

constexpr const char* kClear = "\r\033[K";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a terminal shows for `text`: '\r' returns to the start of the line,
// "\033[K" erases from the cursor to its end, other characters overwrite.
// The last element is the unfinished line the cursor is on.
std::vector<std::string> Screen(const std::string& text) {
  std::vector<std::string> lines(1);
  std::size_t col = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string& line = lines.back();
    if (text.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(line.size(), col));
      i += 2;
    } else if (text[i] == '\r') {
      col = 0;
    } else if (text[i] == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      if (col < line.size()) {
        line[col] = text[i];
      } else {
        line.push_back(text[i]);
      }
      ++col;
    }
  }
  return lines;
}

// Table rows and the bar written to one stream, as on a terminal where
// standard output and standard error meet.
TEST(Progress, RowsNeverRunIntoTheBarAndTheBarIsGoneAtTheEnd) {
  Capture term;
  double now = 0;
  Progress progress(term.file(), [&] { return now; });
  auto table = MakeTableSink(term.file(), &progress);
  auto bar = MakeProgressSink(&progress);
  progress.Start("day.scn", 100 * kSecond);
  for (Millis t = 0; t < 100 * kSecond; t += kSecond) {
    now += 0.05;                                                          // two samples per redraw
    const Sample s = At(t, static_cast<BYTE>(100 - t / (10 * kSecond)));  // a row each 10 s
    for (Sink* sink : {table.get(), bar.get()}) sink->OnSample(s);
  }
  Summary m;
  for (Sink* sink : {table.get(), bar.get()}) sink->Finish(m);
  const std::string text = term.Text();

  const std::vector<std::string> screen = Screen(text);
  ASSERT_EQ(screen.size(), 1u + 10u + 1u) << text;  // header, a row per percent, the cursor's
  EXPECT_EQ(screen[0].rfind("time ", 0), 0u) << screen[0];
  for (std::size_t i = 1; i <= 10; ++i) {
    const std::string start = FormatClock((i - 1) * 10 * kSecond) + " ";
    EXPECT_EQ(screen[i].rfind(start, 0), 0u) << "[" << screen[i] << "]";
    EXPECT_EQ(screen[i].find('['), std::string::npos) << "a row shares its line with the bar";
  }
  EXPECT_EQ(screen.back(), "") << "the bar is left on the screen";
  EXPECT_GE(Count(text, "] "), 10u) << "the bar was drawn along the run";
  EXPECT_LE(Count(text, "] "), 50u) << "the bar was drawn more often than ten times a second";
}

TEST(Progress, NothingIsClearedThatWasNotDrawn) {
  Capture term;
  double now = 0;
  Progress progress(term.file(), [&] { return now; });
  progress.Clear();
  progress.Done();
  EXPECT_EQ(term.Text(), "");
  progress.Start("a.scn", kMinute);
  progress.At(30 * kSecond);
  const std::string drawn = term.Text();
  EXPECT_NE(drawn.find(" 50%  00:00:30.000  a.scn"), std::string::npos) << drawn;
  progress.Done();
  progress.Done();
  EXPECT_EQ(term.Text(), drawn + kClear);
}

}  // namespace
}  // namespace sim
