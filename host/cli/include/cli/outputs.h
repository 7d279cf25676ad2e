// The files a host program writes, checked against each other and against
// everything the run reads before any of them is opened, and then opened
// all or none: a refused run has written nothing, and no output ever
// writes over an input of the same run.
//
// An output is refused when its name is empty or a folder, its folder is
// missing or not writable, two outputs name one file, more than one goes to
// standard output ("-"), or it names something the run reads, however it is
// spelt: relative or absolute, through "./", "..", a symbolic link or a hard
// link.  Two names are one file when both exist and have the same device
// and inode, or, where one does not exist yet, when their canonical paths
// are equal; an output anywhere inside a folder the run reads (a device
// folder) is refused too.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cli {

struct Output {
  std::string option;  // "--csv", as messages name it
  std::string path;    // "-": standard output
};

// What a run reads.  `what` names it in messages ("the scenario s.scn").
struct Input {
  std::filesystem::path path;
  std::string what;
  bool folder = false;  // everything inside it is read (or may be)
};

// Checks one output on its own: "-" always passes; otherwise the name is not
// empty or a folder, its folder exists and it can be written there.  A
// message naming the option and the path otherwise.
bool CheckOutputPath(const Output& output, std::string* error);

// Every check above, for each output, then the outputs against each other
// and against the inputs.  False with the first problem's message.
bool CheckOutputs(const std::vector<Output>& outputs, const std::vector<Input>& inputs,
                  std::string* error);

// Whether `output` names `input` or (for a folder) something inside it.
bool Overlaps(const std::filesystem::path& output, const Input& input);

// Output files opened all or none.  Open() creates or opens every file
// without truncating it; only once all are open are they emptied, so a
// failure half-way leaves existing files as they were and removes the ones
// it created.  "-" is standard output.
class OpenedOutputs {
 public:
  OpenedOutputs() = default;
  OpenedOutputs(const OpenedOutputs&) = delete;
  OpenedOutputs& operator=(const OpenedOutputs&) = delete;
  ~OpenedOutputs();

  bool Open(const std::vector<Output>& outputs, std::string* error);
  // The stream of `option`, or null if it was not asked for.
  std::FILE* Get(const std::string& option) const;
  // Flushes and closes every file (standard output is flushed only); false
  // with one line per output that could not be written ("writing X failed").
  bool Close(std::vector<std::string>* errors);

 private:
  struct Entry {
    Output output;
    std::FILE* file = nullptr;
    bool created = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace cli
