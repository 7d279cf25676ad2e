// The records a worker of voltmon-sim -j sends to the program: every field
// of every kind of record comes back as it went (an output that reads a
// field the wire dropped would write something else than a run in the
// program's own process), and a body cut short or with a value out of range
// is refused rather than read as something else.
#include "program/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

namespace sim::wire {
namespace {

std::string Body(const auto& record) {
  Writer w;
  Put(w, record);
  return w.bytes();
}

TEST(SimWire, ASampleComesBackByteForByte) {
  Sample s;
  s.at = 123'456'789;
  s.call = 1;
  s.update = false;
  s.ok = true;
  s.error = 31;
  s.status.ACLineStatus = 1;
  s.status.BatteryLifePercent = 57;
  s.status.BatteryVoltage = 4012;
  s.status.BackupBatteryLifePercent = 101;
  s.lifetimeOk = true;
  s.lastChange.wYear = 2026;
  s.lastChange.wMilliseconds = 999;
  s.usage = 0xFFFFFFFF;
  s.previousUsage = 7;
  const std::string body = Body(s);
  Reader r(body);
  Sample back;
  ASSERT_TRUE(Get(r, &back));
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
}

TEST(SimWire, AnEventKeepsEveryKindOfField) {
  Event e;
  e.at = 42;
  e.kind = EventKind::Error;
  e.text = std::string("a \0 NUL and \xff bytes", 20);
  e.expected = true;
  e.fields = {{"reason", std::string("call-failed")},
              {"line", std::int64_t{-5}},
              {"volts", 3.875},
              {"on", true},
              {"empty", std::string()}};
  const std::string body = Body(e);
  Reader r(body);
  Event back;
  ASSERT_TRUE(Get(r, &back));
  EXPECT_EQ(back.at, e.at);
  EXPECT_EQ(back.kind, e.kind);
  EXPECT_EQ(back.text, e.text);
  EXPECT_EQ(back.expected, e.expected);
  ASSERT_EQ(back.fields.size(), e.fields.size());
  for (std::size_t i = 0; i < e.fields.size(); ++i) {
    EXPECT_EQ(back.fields[i].name, e.fields[i].name);
    EXPECT_EQ(back.fields[i].value, e.fields[i].value) << e.fields[i].name;
  }
}

TEST(SimWire, AnExpectationAndASummaryKeepEveryField) {
  Expectation x;
  x.at = 9;
  x.line = 31;
  x.text = "expect pct >= 30";
  x.expected = "BatteryLifePercent >= 30";
  x.actual = "12";
  x.passed = false;
  x.checks = 77;
  x.failedChecks = 76;
  const std::string xBody = Body(x);
  Reader rx(xBody);
  Expectation xb;
  ASSERT_TRUE(Get(rx, &xb));
  EXPECT_EQ(
      std::tie(xb.at, xb.line, xb.text, xb.expected, xb.actual, xb.passed, xb.checks,
               xb.failedChecks),
      std::tie(x.at, x.line, x.text, x.expected, x.actual, x.passed, x.checks, x.failedChecks));

  Summary m;
  m.scenario = "suite/drain.scn";
  m.virtualMs = 1;
  m.wallSeconds = 0.125;
  std::uint64_t n = 2;
  for (std::uint64_t* f :
       {&m.samples, &m.refreshes, &m.failedCalls, &m.samplings, &m.suspends, &m.resumes,
        &m.restores, &m.plugIns, &m.restarts, &m.errors, &m.unexpectedErrors, &m.expectationsPassed,
        &m.expectationsFailed, &m.expectationChecks, &m.expectationChecksFailed, &m.seed})
    *f = n++;
  m.lifetimeOk = true;
  m.lastChange.wYear = 2027;
  m.lastChange.wSecond = 59;
  m.usage = 100;
  m.previousUsage = 0xFFFFFFFF;
  const std::string mBody = Body(m);
  Reader rm(mBody);
  Summary b;
  ASSERT_TRUE(Get(rm, &b));
  EXPECT_EQ(b.scenario, m.scenario);
  EXPECT_EQ(b.virtualMs, m.virtualMs);
  EXPECT_EQ(b.wallSeconds, m.wallSeconds);
  EXPECT_EQ(std::tie(b.samples, b.refreshes, b.failedCalls, b.samplings, b.suspends, b.resumes,
                     b.restores, b.plugIns, b.restarts, b.errors, b.unexpectedErrors,
                     b.expectationsPassed, b.expectationsFailed, b.expectationChecks,
                     b.expectationChecksFailed, b.seed),
            std::tie(m.samples, m.refreshes, m.failedCalls, m.samplings, m.suspends, m.resumes,
                     m.restores, m.plugIns, m.restarts, m.errors, m.unexpectedErrors,
                     m.expectationsPassed, m.expectationsFailed, m.expectationChecks,
                     m.expectationChecksFailed, m.seed));
  EXPECT_EQ(b.lifetimeOk, m.lifetimeOk);
  EXPECT_EQ(std::memcmp(&b.lastChange, &m.lastChange, sizeof m.lastChange), 0);
  EXPECT_EQ(b.usage, m.usage);
  EXPECT_EQ(b.previousUsage, m.previousUsage);
}

TEST(SimWire, ABodyCutShortOrOutOfRangeIsRefused) {
  Event e;
  e.text = "boot";
  e.fields = {{"reason", std::string("load")}};
  const std::string body = Body(e);
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    const std::string part = body.substr(0, cut);
    Reader r(part);
    Event back;
    EXPECT_FALSE(Get(r, &back)) << "cut at " << cut;
  }
  const std::string longerBody = body + "x";
  Reader longer(longerBody);
  Event back;
  EXPECT_FALSE(Get(longer, &back)) << "bytes after the record";
  std::string badKind = body;
  badKind[8] = 99;  // the kind follows the time
  Reader r(badKind);
  EXPECT_FALSE(Get(r, &back));
}

TEST(SimWire, RecordsAreFramedAndFoundWhole) {
  std::string stream;
  Frame(&stream, Tag::Tick, "12345678");
  Frame(&stream, Tag::StartFailed, "");
  auto first = NextRecord(stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, Tag::Tick);
  EXPECT_EQ(first->body, "12345678");
  auto second = NextRecord(std::string_view(stream).substr(first->size));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag, Tag::StartFailed);
  EXPECT_EQ(second->size, kHeaderBytes);
  for (std::size_t cut = 0; cut < first->size; ++cut)
    EXPECT_FALSE(NextRecord(std::string_view(stream).substr(0, cut))) << cut;
}

TEST(SimWire, AJobComesBackAndNothingElseIsTakenForOne) {
  Job job;
  job.name = "<stdin>";
  job.text = "boot\nevery 1s until 1h poll\n";
  job.seed = 18446744073709551615u;
  job.deviceFolder = "dev";
  job.samples = {SampleNeed::Thinned, 60'000};
  job.parent = 4242;
  Job back;
  ASSERT_TRUE(DecodeJob(EncodeJob(job), &back));
  EXPECT_EQ(back.name, job.name);
  EXPECT_EQ(back.text, job.text);
  EXPECT_EQ(back.seed, job.seed);
  EXPECT_EQ(back.deviceFolder, job.deviceFolder);
  EXPECT_EQ(back.samples.kind, job.samples.kind);
  EXPECT_EQ(back.samples.every, job.samples.every);
  EXPECT_EQ(back.parent, job.parent);
  Job none;
  EXPECT_TRUE(DecodeJob(EncodeJob(Job{}), &none));
  EXPECT_FALSE(none.seed);
  EXPECT_FALSE(DecodeJob("boot\nat 1s poll\n", &back)) << "a scenario is no job";
  const std::string bytes = EncodeJob(job);
  EXPECT_FALSE(DecodeJob(bytes.substr(0, bytes.size() - 1), &back));
}

}  // namespace
}  // namespace sim::wire
