/*
 * Guards a program's output files in two stages. CheckOutputs first refuses paths that cannot be
 * written, that collide with each other or that would overwrite an input, and creates nothing.
 * OpenedOutputs then opens every file before emptying any, hands streams out by option name and
 * reports write errors on Close. A path of "-" means standard output throughout, which is never
 * closed here.
 */
#include "cli/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace cli {

namespace fs = std::filesystem;

namespace {

// Where a name leads: the file it opens if it exists (device and inode),
// and its canonical path either way, symbolic links followed, so that a
// link to a file that is not there yet leads where writing it would create
// it.
struct Place {
  bool exists = false;
  // Meaningful only while exists is true; otherwise just the canonical path identifies the place.
  dev_t device = 0;
  ino_t inode = 0;
  fs::path canonical;
};

// Reports no error: when a path cannot be resolved it falls back to an absolute path tidied by
// text alone.
Place Locate(const fs::path& name) {
  Place p;
  std::error_code ec;
  fs::path at = name.empty() ? fs::path(".") : name;
  // A dangling link is followed by hand: weakly_canonical stops at it.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(at, ec)); ++hops) {
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    // A relative link target counts from the link's own folder, not the working directory: /d/out
    // pointing to logs/new.txt leads to /d/logs/new.txt. The hop limit ends a loop of links.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  p.canonical = fs::weakly_canonical(fs::absolute(at, ec), ec);
  if (ec) p.canonical = fs::absolute(at, ec).lexically_normal();
  struct stat st {};
  // stat follows links, so every name of one file, hard or symbolic, yields the same device and
  // inode.
  if (::stat(name.c_str(), &st) == 0) {
    p.exists = true;
    p.device = st.st_dev;
    p.inode = st.st_ino;
  }
  return p;
}

// Two hard links have different canonical paths but one inode, so inodes decide when both exist.
// If either is missing, only the paths can be compared.
bool Same(const Place& a, const Place& b) {
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return a.canonical == b.canonical;
}

// Compares whole path components, so /data/in2 is not inside /data/in, as a plain prefix test
// would claim. A folder counts as inside itself.
bool Inside(const fs::path& inner, const fs::path& folder) {
  auto f = folder.begin(), i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *f) return false;
  }
  return true;
}

std::string Quoted(const Output& o) { return o.option + " " + o.path; }

}  // namespace

// Cheap tests come first; the folder is walked only for an existing output whose path lies outside
// it.
bool Overlaps(const fs::path& output, const Input& input) {
  const Place out = Locate(output);
  const Place in = Locate(input.path);
  if (Same(out, in)) return true;
  if (!input.folder) return false;
  if (Inside(out.canonical, in.canonical)) return true;
  // A hard link elsewhere to a file of the folder is that file.
  if (!out.exists) return false;
  std::error_code ec;
  if (!fs::is_directory(input.path, ec)) return false;
  for (fs::recursive_directory_iterator it(input.path, fs::directory_options::skip_permission_denied,
                                           ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat leaves links unfollowed, so only real entries of the folder match. The device is
    // compared too, because inode numbers repeat across file systems.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == out.device &&
        st.st_ino == out.inode)
      return true;
  }
  return false;
}

// Looks without creating or opening anything, and sets *error only when it returns false.
bool CheckOutputPath(const Output& output, std::string* error) {
  const std::string& path = output.path;
  if (path == "-") return true;
  auto fail = [&](const std::string& why) {
    *error = Quoted(output) + ": " + why;
    return false;
  };
  if (path.empty()) return *error = output.option + " needs a non-empty value", false;
  std::error_code ec;
  const fs::path p(path);
  if (fs::is_directory(p, ec)) return fail("is a folder");
  fs::path parent = p.parent_path();
  // A bare name such as "out.txt" has an empty parent, which would fail the folder test below.
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, ec)) return fail("no such folder " + parent.string());
  // Character devices and FIFOs pass, so /dev/null or a named pipe can be an output.
  if (fs::exists(p, ec) && !fs::is_regular_file(p, ec) && !fs::is_character_file(p, ec) &&
      !fs::is_fifo(p, ec))
    return fail("not a file");
  // An existing file must itself be writable; a new one needs write and search permission on its
  // folder.
  if (fs::exists(p, ec) ? access(p.c_str(), W_OK) != 0 : access(parent.c_str(), W_OK | X_OK) != 0)
    return fail(std::strerror(errno));
  return true;
}

bool CheckOutputs(const std::vector<Output>& outputs, const std::vector<Input>& inputs,
                  std::string* error) {
  // Every path is checked alone first, so the comparisons below see only usable ones.
  for (const Output& o : outputs)
    if (!CheckOutputPath(o, error)) return false;
  const Output* toStdout = nullptr;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const Output& a = outputs[i];
    if (a.path == "-") {
      if (toStdout != nullptr) {
        *error = toStdout->option + " and " + a.option +
                 " cannot both write to standard output; give one of them a file (" + a.option +
                 "=FILE)";
        return false;
      }
      toStdout = &a;
      continue;
    }
    // Starting at i + 1 compares each pair once.
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const Output& b = outputs[j];
      if (b.path != "-" && Same(Locate(a.path), Locate(b.path))) {
        *error = a.option + " and " + b.option + " both write " + a.path;
        return false;
      }
    }
    for (const Input& in : inputs) {
      if (Overlaps(a.path, in)) {
        *error = Quoted(a) + ": would overwrite " + in.what +
                 (in.folder ? ", which this run reads; give a file outside it"
                            : ", which this run reads; give another file");
        return false;
      }
    }
  }
  return true;
}

// Errors are dropped here, so a caller that wants to know about failed writes must call Close
// itself first.
OpenedOutputs::~OpenedOutputs() {
  std::vector<std::string> ignored;
  Close(&ignored);
}

// Runs in two passes so that a failure to open the third file leaves the contents of the first two
// intact.
bool OpenedOutputs::Open(const std::vector<Output>& outputs, std::string* error) {
  for (const Output& o : outputs) {
    Entry e{o, nullptr, false};
    if (o.path == "-") {
      e.file = stdout;
      entries_.push_back(e);
      continue;
    }
    struct stat before {};
    // Must come before open: afterwards O_CREAT has made the file and a new one looks like an old
    // one.
    const bool existed = ::stat(o.path.c_str(), &before) == 0;
    // O_TRUNC is left out on purpose, as truncation waits for the second pass.
    const int fd = ::open(o.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
      *error = "cannot write " + o.path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      // Nothing was written: the files made so far go again, the others
      // were never truncated.
      for (Entry& made : entries_) {
        if (made.file != nullptr && made.file != stdout) std::fclose(made.file);
        // Only files this call made are removed; ones that existed stay.
        if (made.created) ::unlink(made.output.path.c_str());
      }
      entries_.clear();
      return false;
    }
    e.file = f;
    e.created = !existed;
    entries_.push_back(e);
  }
  // Every output can be written: now the old contents go.
  for (Entry& e : entries_) {
    if (e.file == stdout) continue;
    struct stat st {};
    // Pipes and devices have no length to cut, and ftruncate would fail on them.
    if (::fstat(fileno(e.file), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::ftruncate(fileno(e.file), 0) != 0) {
        *error = "cannot write " + e.output.path + ": " + std::strerror(errno);
        // The entries stay open here; Close or the destructor releases them.
        return false;
      }
    }
  }
  return true;
}

// The stream still belongs to this object, so it must not be closed by the caller or used after
// Close. Null for an unknown option.
std::FILE* OpenedOutputs::Get(const std::string& option) const {
  for (const Entry& e : entries_)
    if (e.output.option == option) return e.file;
  return nullptr;
}

// Goes on after a failure so that every stream is closed, adding one message per failed file. A
// second call finds no entries and returns true.
bool OpenedOutputs::Close(std::vector<std::string>* errors) {
  bool ok = true;
  for (Entry& e : entries_) {
    if (e.file == nullptr) continue;
    std::FILE* f = e.file;
    e.file = nullptr;
    if (f == stdout) {
      // Standard output is the program's: RunMain reports it.
      std::fflush(f);
      continue;
    }
    // Read before fclose, which ends the stream. Both results count: an earlier write may have
    // failed, or the final flush may, as on a full disk.
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) {
      errors->push_back("writing " + e.output.path + " failed");
      ok = false;
    }
  }
  entries_.clear();
  return ok;
}

}  // namespace cli
