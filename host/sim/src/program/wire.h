// The records a worker process sends to the program that started it
// (voltmon-sim -j): what a run hands its outputs (sim/timeline.h: samples,
// events, expectations' reports, the summary), in the order it hands them,
// plus how far the run has come and why it could not start.  The program
// replays them into its own outputs, which so write what a run in its own
// process would have made them write, byte for byte.
//
// A record is a tag byte, its body's length (4 bytes) and the body.  Both
// ends are the same program (the worker is the program itself, started
// again), so fixed-size values are written as they lie in memory.  The job a
// worker is given (the scenario's name and text and what the run needs of
// the command line) travels the same way.
//
// Calls the records' definitions and the C library only.
#pragma once

#include "sim/records.h"
#include "sim/results.h"
#include "sim/scenario.h"
#include "sim/timeline.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim::wire {

enum class Tag : std::uint8_t {
  Sample = 1,
  Event,
  Expectation,
  Summary,      // the run is over: its Finish()
  Tick,         // the run has reached a virtual time (for the progress bar)
  StartFailed,  // the run could not start; the text says why
  Scratch,      // the temporary device folder the worker made, to remove if it dies
};

// What the outputs need of the samples, so that a worker sends no more
// than is read: none (TAP and JUnit alone), the first of each stretch of
// `every` and every failed call (outputs thinned by --sample-every, which
// thin again what they get, to the same), or all.
struct SampleNeed {
  enum Kind : std::uint8_t { None, Thinned, All } kind = All;
  Millis every = 0;
};

// A record's body being built or read.
class Writer {
 public:
  void U64(std::uint64_t v) { Raw(&v, sizeof v); }
  void F64(double v) { Raw(&v, sizeof v); }
  void Bool(bool v) { U64(v ? 1 : 0); }
  void Text(std::string_view s) {
    U64(s.size());
    bytes_.append(s.data(), s.size());
  }
  void Raw(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  const std::string& bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  explicit Reader(std::string&&) = delete;  // it would read a string gone at once
  bool U64(std::uint64_t* v) { return Raw(v, sizeof *v); }
  bool F64(double* v) { return Raw(v, sizeof *v); }
  bool Bool(bool* v);
  bool Text(std::string* s);
  bool Raw(void* p, std::size_t n);
  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void Put(Writer& w, const Sample& s);
void Put(Writer& w, const Event& e);
void Put(Writer& w, const Expectation& x);
void Put(Writer& w, const Summary& m);
// False for a body that is not one of its kind (cut short, too long, a
// value out of range).
bool Get(Reader& r, Sample* s);
bool Get(Reader& r, Event* e);
bool Get(Reader& r, Expectation* x);
bool Get(Reader& r, Summary* m);

// The header of a record: its tag and the length of its body.
constexpr std::size_t kHeaderBytes = 5;
// Appends a whole record to `out`.
void Frame(std::string* out, Tag tag, std::string_view body);
// The first whole record of `bytes`, if it holds one: its tag, body and
// length in all.  Nothing when more bytes are needed; a record with an
// unknown tag is returned as it is (the caller refuses it).
struct Record {
  Tag tag;
  std::string_view body;
  std::size_t size;
};
std::optional<Record> NextRecord(std::string_view bytes);

// The job of one worker: a scenario and what the run needs of the command
// line.  `parent` is the process that waits for the records: a worker whose
// parent is gone stops.
struct Job {
  std::string name;  // as the scenario was given
  std::string text;  // as it was read
  std::optional<std::uint64_t> seed;
  std::string deviceFolder;
  SampleNeed samples;
  std::int64_t parent = 0;
};
std::string EncodeJob(const Job& job);
bool DecodeJob(std::string_view bytes, Job* job);

}  // namespace sim::wire
