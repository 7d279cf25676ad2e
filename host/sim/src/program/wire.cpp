// The records between a worker and the program (see wire.h).
#include "program/wire.h"

#include <cstring>
#include <type_traits>

namespace sim::wire {
namespace {

// A sample is plain data of fixed size: it goes as it lies in memory.
static_assert(std::is_trivially_copyable_v<Sample>);

constexpr std::uint64_t kMaxEventKind = static_cast<std::uint64_t>(EventKind::Error);
constexpr std::string_view kJobMagic = "voltmon-sim job 1\n";

enum FieldType : std::uint64_t { kInt, kDouble, kBool, kString };

}  // namespace

bool Reader::Raw(void* p, std::size_t n) {
  if (rest_.size() < n) return false;
  std::memcpy(p, rest_.data(), n);
  rest_.remove_prefix(n);
  return true;
}

bool Reader::Bool(bool* v) {
  std::uint64_t n = 0;
  if (!U64(&n) || n > 1) return false;
  *v = n == 1;
  return true;
}

bool Reader::Text(std::string* s) {
  std::uint64_t n = 0;
  if (!U64(&n) || n > rest_.size()) return false;
  s->assign(rest_.data(), static_cast<std::size_t>(n));
  rest_.remove_prefix(static_cast<std::size_t>(n));
  return true;
}

void Put(Writer& w, const Sample& s) { w.Raw(&s, sizeof s); }

bool Get(Reader& r, Sample* s) { return r.Raw(s, sizeof *s) && r.AtEnd(); }

void Put(Writer& w, const Event& e) {
  w.U64(e.at);
  w.U64(static_cast<std::uint64_t>(e.kind));
  w.Text(e.text);
  w.Bool(e.expected);
  w.U64(e.fields.size());
  for (const EventField& f : e.fields) {
    w.Text(f.name);
    w.U64(f.value.index());
    if (const auto* i = std::get_if<std::int64_t>(&f.value)) w.U64(static_cast<std::uint64_t>(*i));
    if (const auto* d = std::get_if<double>(&f.value)) w.F64(*d);
    if (const auto* b = std::get_if<bool>(&f.value)) w.Bool(*b);
    if (const auto* t = std::get_if<std::string>(&f.value)) w.Text(*t);
  }
}

bool Get(Reader& r, Event* e) {
  std::uint64_t kind = 0, fields = 0;
  if (!r.U64(&e->at) || !r.U64(&kind) || kind > kMaxEventKind || !r.Text(&e->text) ||
      !r.Bool(&e->expected) || !r.U64(&fields))
    return false;
  e->kind = static_cast<EventKind>(kind);
  e->fields.clear();
  for (std::uint64_t i = 0; i < fields; ++i) {
    EventField f;
    std::uint64_t type = 0;
    if (!r.Text(&f.name) || !r.U64(&type)) return false;
    bool ok = false;
    if (type == kInt) {
      std::uint64_t v = 0;
      ok = r.U64(&v);
      f.value = static_cast<std::int64_t>(v);
    } else if (type == kDouble) {
      double v = 0;
      ok = r.F64(&v);
      f.value = v;
    } else if (type == kBool) {
      bool v = false;
      ok = r.Bool(&v);
      f.value = v;
    } else if (type == kString) {
      std::string v;
      ok = r.Text(&v);
      f.value = std::move(v);
    }
    if (!ok) return false;
    e->fields.push_back(std::move(f));
  }
  return r.AtEnd();
}

void Put(Writer& w, const Expectation& x) {
  w.U64(x.at);
  w.U64(static_cast<std::uint64_t>(static_cast<std::int64_t>(x.line)));
  w.Text(x.text);
  w.Text(x.expected);
  w.Text(x.actual);
  w.Bool(x.passed);
  w.U64(x.checks);
  w.U64(x.failedChecks);
}

bool Get(Reader& r, Expectation* x) {
  std::uint64_t line = 0;
  if (!r.U64(&x->at) || !r.U64(&line) || !r.Text(&x->text) || !r.Text(&x->expected) ||
      !r.Text(&x->actual) || !r.Bool(&x->passed) || !r.U64(&x->checks) || !r.U64(&x->failedChecks))
    return false;
  x->line = static_cast<int>(static_cast<std::int64_t>(line));
  return r.AtEnd();
}

void Put(Writer& w, const Summary& m) {
  w.Text(m.scenario);
  w.U64(m.virtualMs);
  w.F64(m.wallSeconds);
  for (std::uint64_t n :
       {m.samples, m.refreshes, m.failedCalls, m.samplings, m.suspends, m.resumes, m.restores,
        m.plugIns, m.restarts, m.errors, m.unexpectedErrors, m.expectationsPassed,
        m.expectationsFailed, m.expectationChecks, m.expectationChecksFailed, m.seed})
    w.U64(n);
  w.Bool(m.lifetimeOk);
  w.Raw(&m.lastChange, sizeof m.lastChange);
  w.U64(m.usage);
  w.U64(m.previousUsage);
}

bool Get(Reader& r, Summary* m) {
  if (!r.Text(&m->scenario) || !r.U64(&m->virtualMs) || !r.F64(&m->wallSeconds)) return false;
  for (std::uint64_t* n : {&m->samples, &m->refreshes, &m->failedCalls, &m->samplings, &m->suspends,
                           &m->resumes, &m->restores, &m->plugIns, &m->restarts, &m->errors,
                           &m->unexpectedErrors, &m->expectationsPassed, &m->expectationsFailed,
                           &m->expectationChecks, &m->expectationChecksFailed, &m->seed})
    if (!r.U64(n)) return false;
  std::uint64_t usage = 0, previous = 0;
  if (!r.Bool(&m->lifetimeOk) || !r.Raw(&m->lastChange, sizeof m->lastChange) || !r.U64(&usage) ||
      !r.U64(&previous) || usage > 0xFFFFFFFFu || previous > 0xFFFFFFFFu)
    return false;
  m->usage = static_cast<DWORD>(usage);
  m->previousUsage = static_cast<DWORD>(previous);
  return r.AtEnd();
}

void Frame(std::string* out, Tag tag, std::string_view body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  out->push_back(static_cast<char>(tag));
  out->append(reinterpret_cast<const char*>(&size), sizeof size);
  out->append(body.data(), body.size());
}

std::optional<Record> NextRecord(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return std::nullopt;
  std::uint32_t size = 0;
  std::memcpy(&size, bytes.data() + 1, sizeof size);
  if (bytes.size() - kHeaderBytes < size) return std::nullopt;
  return Record{static_cast<Tag>(bytes[0]), bytes.substr(kHeaderBytes, size), kHeaderBytes + size};
}

std::string EncodeJob(const Job& job) {
  Writer w;
  w.Raw(kJobMagic.data(), kJobMagic.size());
  w.Text(job.name);
  w.Text(job.text);
  w.Bool(job.seed.has_value());
  w.U64(job.seed.value_or(0));
  w.Text(job.deviceFolder);
  w.U64(job.samples.kind);
  w.U64(job.samples.every);
  w.U64(static_cast<std::uint64_t>(job.parent));
  return w.bytes();
}

bool DecodeJob(std::string_view bytes, Job* job) {
  if (bytes.substr(0, kJobMagic.size()) != kJobMagic) return false;
  Reader r(bytes.substr(kJobMagic.size()));
  bool hasSeed = false;
  std::uint64_t seed = 0, kind = 0, parent = 0;
  if (!r.Text(&job->name) || !r.Text(&job->text) || !r.Bool(&hasSeed) || !r.U64(&seed) ||
      !r.Text(&job->deviceFolder) || !r.U64(&kind) || kind > SampleNeed::All ||
      !r.U64(&job->samples.every) || !r.U64(&parent) || !r.AtEnd())
    return false;
  if (hasSeed) job->seed = seed;
  job->samples.kind = static_cast<SampleNeed::Kind>(kind);
  job->parent = static_cast<std::int64_t>(parent);
  return true;
}

}  // namespace sim::wire
