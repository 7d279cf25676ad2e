// quillon and voltmon-device run as programs, in a folder of their own: what
// they print, the exit status, and what they leave in the device folder.
// Arguments that are wrong must be refused with status 2 before anything in
// the folder changes.
#include <dialog/render.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One finished run as the tests see it. The status stays -1 when the child could not be forked or
// waited for, which matches no expected status in the tables, so such a failure shows up as a
// plain mismatch.
struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Binary mode keeps the bytes as they are, which PNG checks and folder snapshots need. A file that
// cannot be opened reads as an empty string rather than an error; RunProgram counts on this when
// standard output was sent elsewhere and .out was never made.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty parts are dropped, so a text that ends with the separator gives no extra part and an empty
// text gives an empty list. "a\n\nb\n" split at newlines gives "a" and "b". Blank lines in a
// program's output are therefore invisible to the tests that compare lines.
std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// Runs `program` with `args` in `cwd`, standard input empty.
Result RunProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
                  const char* stdoutPath = nullptr) {
  // TOOLS_EMULATOR is an optional command prefix with its words separated by '|'. With "x|-y" the
  // child runs x with the arguments -y, program, args; with no words in it the program itself
  // becomes argv[0].
  std::vector<std::string> argv = Split(TOOLS_EMULATOR, '|');
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // Output is captured in files, not pipes, so a program that prints a lot cannot block on a full
  // pipe while the parent waits for it. The files are opened after the child's chdir, so `cwd` has
  // to be an absolute path, or the names would be resolved a second time inside it.
  const fs::path outFile = cwd / ".out", errFile = cwd / ".err";
  // The child must leave this function by execvp or _exit alone. A return, or a normal exit, would
  // run the rest of the test program and its exit handlers a second time in the copy.
  const pid_t pid = fork();
  if (pid == 0) {
    // Changing folder in the child leaves the test process where it was, and makes relative
    // arguments such as "dev" mean a folder inside `cwd`. Status 126 stands for a set-up step that
    // failed and 127 for a program that could not be started; no case expects either.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // Leak checks of sanitizer builds leave out the caches of the libraries
    // the programs draw with.
    setenv("LSAN_OPTIONS", "suppressions=" TOOLS_LSAN_SUPPRESSIONS, 1);
    // Reading /dev/null reports end of input at once, so a program that asks for input cannot hang
    // the test. The InteractiveEndOfInput case depends on it.
    const int in = open("/dev/null", O_RDONLY);
    // A given `stdoutPath` is opened without O_CREAT, so it must already exist, as /dev/full does;
    // otherwise the child ends with 126. In that case nothing is captured and Result::out comes
    // back empty.
    const int out = stdoutPath != nullptr ? open(stdoutPath, O_WRONLY)
                                          : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // execvp wants writable char pointers and a null at the end. The pointers lead into the
    // strings of `argv`, so `argv` must not change between this loop and the call.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  Result r;
  int wstatus = 0;
  // Waiting for this very child comes before the capture files are read, since they are complete
  // only once it has ended. If the fork or the wait fails, the result goes back with status -1 and
  // no text.
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return r;
  // A program killed by a signal gets a status above the small ones it exits with: a segmentation
  // fault, signal 11, gives 128 + 11 = 139. A crash thus never passes for a refusal with status 2.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = ReadAll(outFile);
  r.err = ReadAll(errFile);
  // The capture files lie in the folder under test, so they have to be gone before the caller
  // looks at it. If they stayed, the checks for an empty folder and the comparisons of snapshots
  // would fail. Removing a file that was never made is no error.
  fs::remove(outFile);
  fs::remove(errFile);
  return r;
}

// Used as the message of most status and output checks, so that a failure shows both streams and
// not only the number that differed.
std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Every file under a folder with its bytes ("/" after a folder's name).
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  // The map is sorted by relative path, so two snapshots compare equal whatever order the folder
  // is walked in. It holds names and contents only: a change of times or permissions does not
  // count as a change.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    // is_directory follows symbolic links, while the walk does not enter linked folders. A link to
    // a folder is therefore recorded as one entry with "/" and no bytes, and a link to a file is
    // recorded with the bytes of the file it leads to.
    files[e.is_directory() ? name + "/" : name] = e.is_directory() ? "" : ReadAll(e.path());
  }
  return files;
}

// Split drops empty parts, so the newline that ends the output does not count as a last line:
// "a\nb\n" gives "b". Output without any line gives "".
std::string LastLine(const std::string& text) {
  auto lines = Split(text, '\n');
  return lines.empty() ? "" : lines.back();
}

// Gives each test a temporary folder of its own, in which both programs run and every relative
// path is resolved. Tests prepare the folder through `dir_`, run a program, and then look at the
// result and at the folder again; as nothing is shared between tests, they can run in any order.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tools-cli-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, which is why it gets the string's own
    // buffer and why `tmpl` is stored only afterwards. The assertion keeps the test body from
    // running without a folder.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code form keeps remove_all from throwing, so a clean-up that fails does not turn a
    // passed test into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Result Device(const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
    return RunProgram(VOLTMON_DEVICE_PATH, args, dir_, stdoutPath);
  }
  Result Quillon(const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
    return RunProgram(QUILLON_PATH, args, dir_, stdoutPath);
  }

  // A default device in dir_/name; `stage`: with the second driver build and
  // the serial driver staged for the installer.
  void MakeDevice(const std::string& name, bool stage, const std::string& romTag = "",
                  bool ramDrivers = false) {
    // An option is passed only when the caller asks for it, so the defaults of `create` itself are
    // what most tests run on. An empty `romTag` leaves the option out; "none" is passed on as a
    // value.
    std::vector<std::string> args = {"create", name};
    if (ramDrivers) args.push_back("--ram-drivers");
    if (stage) args.insert(args.end(), {"--stage", VOLTMON_ALT_PATH});
    if (!romTag.empty()) args.insert(args.end(), {"--rom-tag", romTag});
    const Result r = Device(args);
    // ASSERT_EQ returns from this helper only; the calling test goes on. A device that could not
    // be created is reported here first, followed by whatever its absence causes later in the
    // test.
    ASSERT_EQ(r.status, 0) << Describe(r);
  }

  fs::path dir_;
};

// ---- both programs: help, version, misspellings ----------------------------

struct ArgCase {
  // Becomes part of the test's name, so it must be unique within the table and consist of letters,
  // digits and underscores. A name that contains "Help" also switches on the extra checks of the
  // help text in AnswersAndExits.
  const char* name;
  bool quillon;  // else voltmon-device
  std::vector<std::string> args;
  int status;
  const char* out;  // must appear on standard output ("" for nothing asked)
  const char* err;  // must appear on standard error
  const char* notErr = "";  // must not appear on standard error
};

// GoogleTest finds this overload through the type's namespace and uses it to print the parameter.
// Without it a failing case would be shown as the raw bytes of the struct. The PrintTo of each
// other case type serves the same purpose.
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class ArgTest : public ToolsTest, public ::testing::WithParamInterface<ArgCase> {};

// No device is made first: the folder starts empty, so a name like "dev" in the arguments stands
// for nothing. A refusal has to come from the arguments themselves or from the missing folder.
TEST_P(ArgTest, AnswersAndExits) {
  const ArgCase& c = GetParam();
  const Result r = c.quillon ? Quillon(c.args) : Device(c.args);
  EXPECT_EQ(r.status, c.status) << Describe(r);
  // The expected texts are substrings, and an empty one is found at position 0 of any output. A
  // case that leaves `out` or `err` as "" therefore passes this check whatever the program printed
  // there.
  EXPECT_NE(r.out.find(c.out), std::string::npos) << Describe(r);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << Describe(r);
  // The empty default has to be left out here: an empty string is found in every text, so a check
  // for its absence would fail for every case that does not use the field.
  if (*c.notErr != '\0') {
    EXPECT_EQ(r.err.find(c.notErr), std::string::npos) << Describe(r);
  }
  // Nothing that was refused may leave a file behind, and no refusal is in
  // the parsing library's words.
  if (c.status != 0) {
    // Compares against a truly empty folder, which works because RunProgram has already removed
    // its own capture files.
    EXPECT_TRUE(fs::is_empty(dir_)) << Describe(r);
    // "ubcommand" without its first letter matches both "Subcommand" and "subcommand".
    for (const char* library : {"is required", "At Most", "not in range", "ubcommand",
                                "The following argument", "Value "})
      EXPECT_EQ(r.err.find(library), std::string::npos) << Describe(r);
  }
  if (std::string(c.name).find("Help") != std::string::npos) {
    for (const char* library : {"TEXT", "UINT", "REQUIRED", "SUBCOMMAND", "Print this help"})
      EXPECT_EQ(r.out.find(library), std::string::npos) << library << " in\n" << r.out;
  }
}

// Each row gives a command line and the pieces of output it must produce. The two kinds of bad ROM
// tag are kept apart: "ABC" fails on its length, while "ABCDEF" with a two-byte letter has 8 bytes
// but only 7 characters, so a check that counts bytes lets it through and the check for printable
// ASCII must catch it.
const ArgCase kArgCases[] = {
    {"QuillonHelp", true, {"--help"}, 0, "Usage: quillon [OPTIONS]", ""},
    {"QuillonHelpListsActions", true, {"-h"}, 0, "check ID | uncheck ID | click ID", ""},
    {"QuillonVersion", true, {"--version"}, 0, "quillon 1.0.0\nvoltmon driver build 1.0.0\n", ""},
    {"DeviceHelp", false, {"--help"}, 0, "Usage: voltmon-device [OPTIONS] COMMAND", ""},
    {"DeviceVersion", false, {"--version"}, 0,
     "voltmon-device 1.0.0\nvoltmon driver build 1.0.0\n", ""},
    {"CreateHelp", false, {"create", "--help"}, 0, "Usage: voltmon-device create", ""},
    {"BootHelp", false, {"boot", "--help"}, 0, "--refreshes N  ", ""},
    {"InstallHelp", false, {"install", "-h"}, 0, "Usage: voltmon-device install", ""},
    {"NoCommand", false, {}, 2, "", "voltmon-device: no command given: create, boot or install\n"},
    {"MisspeltCommand", false, {"bot", "dev"}, 2, "", "unknown command bot\n"
                                                      "voltmon-device: did you mean boot?"},
    {"MisspeltOption", false, {"create", "dev", "--vltmon", "x"}, 2, "",
     "unknown option --vltmon\nvoltmon-device: did you mean --voltmon?\n"
     "(voltmon-device create --help"},
    {"MisspeltOptionWithValue", false, {"boot", "dev", "--refresh=3"}, 2, "",
     "did you mean --refreshes?"},
    {"OptionOfAnotherCommand", false, {"boot", "dev", "--stage", "x"}, 2, "",
     "unknown option --stage"},
    {"NothingNear", false, {"boot", "dev", "--zzzzzzzz"}, 2, "", "unknown option --zzzzzzzz",
     "did you mean"},
    {"MissingFolder", false, {"boot"}, 2, "", "voltmon-device: missing FOLDER (the device's folder)\n"},
    {"NotACount", false, {"boot", "dev", "--refreshes", "many"}, 2, "",
     "voltmon-device: --refreshes needs a whole number from 0 to 1000000, not 'many'\n"},
    {"CountTooLarge", false, {"boot", "dev", "--refreshes=2000000"}, 2, "",
     "--refreshes needs a whole number from 0 to 1000000, not '2000000'"},
    {"NoActions", false, {"install", "dev"}, 2, "", "voltmon-device: missing ACTION (what the user does"},
    {"QuillonMisspelt", true, {"--devce", "dev"}, 2, "", "did you mean --device?"},
    {"QuillonNoDevice", true, {"cancel"}, 2, "", "quillon: missing --device DIR (the device folder)\n"},
    {"QuillonValueMissing", true, {"--device"}, 2, "", "--device"},
    {"InteractiveWithActions", true, {"--device", "dev", "--interactive", "cancel"}, 2, "",
     "--interactive takes no actions"},
    {"NotADriver", false, {"create", "dev", "--voltmon", "/dev/null"}, 2, "",
     "--voltmon /dev/null is not a driver build"},
    {"LibraryWithoutEntries", false, {"create", "dev", "--stage", CEOS_PATH}, 2, "",
     "does not export Init, Deinit, Open, Close, IOControl, PowerUp, PowerDown"},
    {"NoSuchDriverFile", false, {"create", "dev", "--voltmon=missing.so"}, 2, "",
     "--voltmon missing.so is not a driver build"},
    {"NoSuchDevice", false, {"boot", "nothing-here"}, 2, "",
     "voltmon-device: no such device folder: nothing-here\n"},
    {"NoSuchDeviceToInstall", false, {"install", "nothing-here", "cancel"}, 2, "",
     "voltmon-device: no such device folder: nothing-here\n"},
    {"BootOfNoName", false, {"boot", ""}, 2, "", "voltmon-device: FOLDER needs a non-empty value\n"},
    {"InstallOfNoName", false, {"install", "", "cancel"}, 2, "",
     "voltmon-device: FOLDER needs a non-empty value\n"},
    {"CreateOfNoName", false, {"create", ""}, 2, "",
     "voltmon-device: FOLDER needs a non-empty value\n"},
    {"QuillonNoSuchDevice", true, {"--device", "nothing-here", "cancel"}, 2, "",
     "quillon: no such device folder: nothing-here\n"},
    {"RomTagTooShort", false, {"create", "dev", "--rom-tag", "ABC"}, 2, "",
     "voltmon-device: a ROM build tag has 8 characters, not 3: ABC\n"},
    {"RomTagOfMoreBytesThanCharacters", false, {"create", "dev", "--rom-tag", "ABCDEF\xC3\xA9"}, 2,
     "", "voltmon-device: a ROM build tag is 8 printable ASCII characters"},
    {"RomTagWithAControlCharacter", false, {"create", "dev", "--rom-tag=ABCD\tEFG"}, 2, "",
     "a ROM build tag is 8 printable ASCII characters"},
    {"CreateWithoutTheStagedBuild", false, {"create", "dev", "--stage", "missing.so"}, 2, "",
     "--stage missing.so is not a driver build"},
    {"VersionTakesNoValue", false, {"--version=3"}, 2, "", "voltmon-device: --version takes no value\n"},
    {"QuillonVersionTakesNoValue", true, {"--version=3"}, 2, "", "quillon: --version takes no value\n"},
    {"RefreshesTwice", false, {"boot", "dev", "--refreshes=1", "--refreshes=2"}, 2, "",
     "voltmon-device: --refreshes is given 2 times; give it once\n"},
    {"QuillonDeviceTwice", true, {"--device", "a", "--device", "b"}, 2, "",
     "quillon: --device is given 2 times; give it once\n"},
    {"QuillonSvgEmptyTakesNoNext", true, {"--device=dev", "--svg=", "cancel"}, 2, "",
     "quillon: --svg needs a non-empty value\n"},
    {"QuillonSvgWithoutValue", true, {"--device=dev", "--svg"}, 2, "", "quillon: --svg needs a FILE\n"},
    {"EmptyDevice", true, {"--device", "", "cancel"}, 2, "",
     "quillon: --device needs a non-empty value"},
    {"EmptySvg", true, {"--device", "dev", "--svg", "", "cancel"}, 2, "",
     "quillon: --svg needs a non-empty value"},
    {"SvgWithoutValue", true, {"--device", "dev", "cancel", "--svg="}, 2, "", "--svg"},
    {"EmptyDriverBuild", false, {"create", "dev", "--voltmon", ""}, 2, "",
     "voltmon-device: --voltmon needs a non-empty value"},
    {"EmptyRomTag", false, {"create", "dev", "--rom-tag", ""}, 2, "",
     "voltmon-device: --rom-tag needs a non-empty value"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArgTest, ::testing::ValuesIn(kArgCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bad installer actions and outputs change nothing -----------------------

struct RefusedCase {
  const char* name;
  bool quillon;
  std::vector<std::string> args;  // after the device ("--device dev" / "install dev")
  const char* err;
  // Set for the cases whose expected message is about PNG output; they are skipped when
  // dlg::PngSupported says it is missing, as the program would then have another reason to refuse.
  bool png = false;  // needs PNG output built in
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTest : public ToolsTest, public ::testing::WithParamInterface<RefusedCase> {};

// Builds a device and several traps around it, records the whole folder, runs one bad command and
// expects the same folder afterwards. The device is staged and most action lists would otherwise
// be carried out, so a program that acts before it has checked all arguments is caught by the
// changed bytes.
TEST_P(RefusedTest, ChangesNothingOnTheDevice) {
  const RefusedCase& c = GetParam();
  if (c.png && !dlg::PngSupported()) GTEST_SKIP() << "PNG output is not built in";
  MakeDevice("dev", true);
  fs::create_directory(dir_ / "a-folder");
  // Other names for the device's files, and files that must survive.
  fs::create_hard_link(dir_ / "dev/registry.reg", dir_ / "reg-hard");
  // The target of a symbolic link is read relative to the folder that holds the link, so
  // "dev/registry.reg" leads to the device's file wherever the test process itself runs. The hard
  // link, in contrast, is a second name of the same file, which no comparison of paths can reveal.
  fs::create_symlink("dev/registry.reg", dir_ / "reg-link");
  fs::create_symlink("dev", dir_ / "devlink");
  fs::copy_file(dir_ / "dev/rom.bin", dir_ / "other.bin");
  // The stream is a temporary that is closed at the end of this statement, so its text is on disk
  // when the snapshot is taken.
  std::ofstream(dir_ / "keep.svg") << "keep me\n";
  // Must come after all preparation and before the run. Anything added to the folder later would
  // look like a change made by the program.
  const auto before = Snapshot(dir_);
  // The cases list only what follows the device, because the two programs name it differently: an
  // option for quillon, a command and a folder for voltmon-device. Positions in messages such as
  // "argument 1" count the actions, not these leading words.
  std::vector<std::string> args =
      c.quillon ? std::vector<std::string>{"--device", "dev"} : std::vector<std::string>{"install",
                                                                                       "dev"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = c.quillon ? Quillon(args) : Device(args);
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << Describe(r);
  // An empty standard output shows that the refusal came before the dialog was started, not
  // halfway through the actions.
  EXPECT_EQ(r.out, "") << Describe(r);
  // Compares contents as well as names, so writing through reg-link, reg-hard or devlink is
  // noticed as surely as writing to dev/registry.reg directly, and so is an emptied keep.svg.
  EXPECT_EQ(Snapshot(dir_), before);
}

// Each would write the registry fix (most of them), were its arguments all
// right.
const RefusedCase kRefusedCases[] = {
    {"UnknownControl", true, {"check gsp", "click apply", "dismiss"},
     "argument 1: unknown control 'gsp' in 'check gsp'; did you mean 'gps'?"},
    {"UnknownActionLater", true, {"check gps", "clik apply", "dismiss"},
     "argument 2: unknown action 'clik' (known: check ID, uncheck ID, click ID, dismiss, "
     "title-ok, cancel, tab, space); did you mean 'click'?"},
    {"WordsAsArguments", true, {"check", "gps", "click", "aply", "dismiss"},
     "argument 3: unknown control 'aply'"},
    {"IdMissing", true, {"check gps", "click apply", "dismiss", "check"},
     "argument 4: action 'check' needs a control id"},
    {"EmptyAction", true, {"check gps", "", "click apply"}, "argument 2: an empty action"},
    {"ActionList", true, {"--actions", "check gps, click apply, dismis"},
     "--actions item 3: unknown action 'dismis'"},
    {"ActionListEmptyItem", true, {"--actions", "check gps,,click apply"},
     "--actions item 2: an empty action"},
    {"PngFolderMissing", true, {"--png", "no/such/dir/x.png", "check gps", "click apply", "dismiss"},
     "--png no/such/dir/x.png: no such folder no/such/dir", true},
    {"SvgIsAFolder", true, {"--svg", "a-folder", "check gps", "click apply", "dismiss"},
     "--svg a-folder: is a folder"},
    {"BothToStdout", true, {"--svg", "-", "--png", "-", "check gps", "click apply", "dismiss"},
     "cannot both write to standard output", true},
    {"InstallUnknownControl", false, {"check gsp", "click apply", "dismiss"},
     "argument 1: unknown control 'gsp'"},
    {"UnknownControlNumber", true, {"check gps", "click 1005", "click apply", "dismiss"},
     "quillon: argument 2: the installer's dialog has no control 1005 (its controls: 1000, "
     "1001, 1002; by name: gps, battery, apply)"},
    {"InstallUnknownControlNumber", false, {"check gps", "click 1005", "click apply", "dismiss"},
     "voltmon-device: argument 2: the installer's dialog has no control 1005 (its controls: "
     "1000, 1001, 1002; by name: gps, battery, apply)"},
    {"ActionListUnknownControlNumber", true, {"--actions", "check 999, click apply, dismiss"},
     "--actions item 1: the installer's dialog has no control 999"},
    // No image over what the run reads, however it is named.
    {"SvgOverTheRegistry", true, {"--svg", "dev/registry.reg", "check gps", "click apply", "dismiss"},
     "quillon: --svg dev/registry.reg: would overwrite the device folder dev, which this run "
     "reads; give a file outside it"},
    {"PngOverTheRom", true, {"--png", "dev/rom.bin", "check gps", "click apply", "dismiss"},
     "quillon: --png dev/rom.bin: would overwrite the device folder dev", true},
    {"SvgOverTheRegistryDotSlash", true, {"--svg=./dev/registry.reg", "check gps", "click apply", "dismiss"},
     "--svg ./dev/registry.reg: would overwrite the device folder dev"},
    {"SvgOverTheRegistryThroughALink", true, {"--svg", "devlink/registry.reg", "check gps", "click apply", "dismiss"},
     "--svg devlink/registry.reg: would overwrite the device folder dev"},
    {"SvgOverTheRegistryBySymlink", true, {"--svg", "reg-link", "check gps", "click apply", "dismiss"},
     "--svg reg-link: would overwrite the device folder dev"},
    {"SvgOverTheRegistryByHardLink", true, {"--svg", "reg-hard", "check gps", "click apply", "dismiss"},
     "--svg reg-hard: would overwrite the device folder dev"},
    {"SvgAmongTheDevicesFiles", true, {"--svg", "dev/fs/My Documents/d.svg", "check gps", "click apply", "dismiss"},
     "--svg dev/fs/My Documents/d.svg: would overwrite the device folder dev"},
    {"SvgOverTheRomGiven", true, {"--rom", "other.bin", "--svg", "other.bin", "check gps", "click apply", "dismiss"},
     "--svg other.bin: would overwrite the ROM image other.bin"},
    {"SvgKeptWhenThePngsFolderIsMissing", true,
     {"--svg", "keep.svg", "--png", "nosuch/x.png", "check gps", "click apply", "dismiss"},
     "quillon: --png nosuch/x.png: no such folder nosuch", true},
    {"SvgTwice", true, {"--svg", "a.svg", "--svg", "b.svg", "check gps", "click apply", "dismiss"},
     "quillon: --svg is given 2 times; give it once"},
    {"RomMissing", true, {"--rom", "nosuch.bin", "check gps", "click apply", "dismiss"},
     "quillon: cannot read the ROM image nosuch.bin: No such file or directory"},
    {"RomIsAFolder", true, {"--rom", "a-folder", "check gps", "click apply", "dismiss"},
     "quillon: cannot read the ROM image a-folder: it is a folder"},
    {"InstallUnknownAction", false, {"check", "gps", "click", "apply", "dismis"},
     "argument 5: unknown action 'dismis'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- quillon's outcome ------------------------------------------------------

struct OutcomeCase {
  const char* name;
  bool stage;           // the builds are staged for the installer
  const char* romTag;   // "" default (tagged), "none"
  std::vector<std::string> args;
  // 0 also covers runs that applied nothing because the user cancelled or gave no action. 1 means
  // that actions were left over or that the installer reported an error; 2 is kept for refused
  // arguments and does not occur in this table.
  int status;
  const char* outcome;  // the last line of standard output
  const char* also;     // appears on standard output or error too ("" nothing)
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class OutcomeTest : public ToolsTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Checks the last line exactly, so scripts can rely on it. The additional text may be on either
// stream, which is why both are joined for the search.
TEST_P(OutcomeTest, EndsWithOneOutcomeLine) {
  const OutcomeCase& c = GetParam();
  MakeDevice("dev", c.stage, c.romTag);
  std::vector<std::string> args = {"--device=dev"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = Quillon(args);
  EXPECT_EQ(r.status, c.status) << Describe(r);
  EXPECT_EQ(LastLine(r.out), c.outcome) << Describe(r);
  EXPECT_NE((r.out + r.err).find(c.also), std::string::npos) << Describe(r);
  // One outcome line, and never the dialog's own end taken for one.
  EXPECT_EQ(r.out.find("outcome:"), r.out.rfind("outcome:")) << Describe(r);
}

// The cases pair an outcome with the exit status it must give, and the two are independent.
// LeftOverActions ends like a normal cancel but returns 1, because "cancel" closes the dialog and
// "dismiss" and "check gps" find nothing to act on. FilesMissing uses a device without staged
// files, so the installer fails by itself.
const OutcomeCase kOutcomeCases[] = {
    {"BothFixes", true, "", {"check gps", "check battery", "click apply", "dismiss"}, 0,
     "outcome: the registry fix and the battery and serial driver fix applied; the device "
     "restarts",
     "file copied: \\My Documents\\voltmon.ex_ -> \\Windows\\voltmon.dll"},
    {"RegistryFix", true, "", {"check", "gps", "click", "apply", "dismiss"}, 0,
     "outcome: the registry fix applied; the device restarts",
     "registry value written: HKEY_LOCAL_MACHINE\\System\\StorageManager PNPUnloadDelay"},
    {"Cancelled", true, "", {"cancel"}, 0, "outcome: nothing applied (Apply was not pressed); no restart",
     "dialog \"Setup 1.0\" ended with Cancel"},
    {"NoActions", true, "", {}, 0, "outcome: nothing applied (Apply was not pressed); no restart", ""},
    {"QuietBatteryNotOffered", true, "none", {"--quiet", "cancel"}, 0,
     "outcome: nothing applied (Apply was not pressed); no restart",
     "the battery and serial driver fix is not offered"},
    {"QuietShowsMessageBoxes", true, "", {"-q", "--actions=check gps,click apply,dismiss"}, 0,
     "outcome: the registry fix applied; the device restarts", "message box \"Message\": \"Reset Now\""},
    {"InteractiveEndOfInput", true, "", {"--interactive"}, 0,
     "outcome: nothing applied (Apply was not pressed); no restart", "== Setup 1.0"},
    {"LeftOverActions", true, "", {"cancel", "dismiss", "check gps"}, 1,
     "outcome: nothing applied (Apply was not pressed); no restart",
     "quillon: 2 actions were left over when the dialog ended: dismiss, check gps"},
    {"FilesMissing", false, "", {"check battery", "click apply", "dismiss"}, 1,
     "outcome: failed (\"Cannot read \\My Documents\\voltmon.ex_\"); nothing applied; no restart",
     "message box \"Error\""},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolsTest, QuietRunShowsOnlyMessageBoxesAndTheOutcome) {
  MakeDevice("dev", true);
  const Result r = Quillon({"--device", "dev", "--quiet", "check gps", "click apply", "dismiss"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // The whole output is compared, so a single extra line from the dialog or the report fails the
  // test. This is stricter than the substring checks of the table above.
  EXPECT_EQ(r.out,
            "message box \"Message\": \"Reset Now\"\n"
            "outcome: the registry fix applied; the device restarts\n");
}

// What the user saw and what the installer changed, in the order it
// happened: the restart comes after the message box, and ends the run.
TEST_F(ToolsTest, QuillonShowsTheChangesAmongTheMessageBoxesInOrder) {
  MakeDevice("dev", true);
  const Result r = Quillon({"--device", "dev", "check gps", "click apply", "dismiss"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Cuts off the closing report, which starts at the first "registry value written", and keeps the
  // record of the run itself. If that text is missing, find gives npos and substr keeps
  // everything, so the comparison below still fails and shows the output.
  std::string run = r.out.substr(0, r.out.find("registry value written"));
  EXPECT_EQ(run,
            "dialog \"Setup 1.0\" shown\n"
            "clicked 1000 \"Patch GPS\"\n"
            "clicked 1002 \"OK\"\n"
            "write: set HKEY_LOCAL_MACHINE\\System\\StorageManager PNPUnloadDelay\n"
            "message box \"Message\": \"Reset Now\"\n"
            "message box \"Message\" closed with OK\n"
            "write: restart\n"
            "program ended at the call: restart\n");
}

// A folder where a driver file should be is reported, never a crash.
class FolderTest : public ToolsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderTest, QuillonMeetsAFolderWhereADriverShouldBe) {
  MakeDevice("dev", true, "", GetParam());
  // Clears the way for the folder: on a device with drivers in RAM a file of this name exists, and
  // create_directories could not make a folder in its place. On a device with drivers in ROM there
  // is nothing here to remove, which is no error.
  fs::remove(dir_ / "dev/fs/Windows/voltmon.dll");
  // The inner folder makes the obstacle non-empty, so a plain delete cannot take it away. Its
  // survival at the end shows that the program did not clear the folder to make room for the
  // driver.
  fs::create_directories(dir_ / "dev/fs/Windows/voltmon.dll/inside");
  const Result r = Quillon({"--device", "dev", "check battery", "click apply", "dismiss"});
  // The device as a whole is usable and the obstacle is met only while the installer runs, so this
  // is a failed run with status 1 and not a refusal with status 2.
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("\\Windows\\voltmon.dll unchanged (a folder, not a driver file)\n"),
            std::string::npos)
      << Describe(r);
  EXPECT_EQ(LastLine(r.out),
            "outcome: failed (\"Cannot write \\Windows\\voltmon.dll\"); nothing applied; no restart")
      << Describe(r);
  EXPECT_TRUE(fs::is_directory(dir_ / "dev/fs/Windows/voltmon.dll/inside"));
}

// The parameter is handed to MakeDevice as `ramDrivers`. All tests written for FolderTest,
// including those further down, run once for each value.
INSTANTIATE_TEST_SUITE_P(Drivers, FolderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InRam" : "InRom"; });

// The fix taken by quillon on either kind of device, and the new driver
// loaded at the next boot.
TEST_P(FolderTest, QuillonInstallsTheFixThatTheNextBootLoads) {
  MakeDevice("dev", true, "", GetParam());
  const Result r = Quillon({"--device", "dev", "check battery", "click apply", "dismiss"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(LastLine(r.out), "outcome: the battery and serial driver fix applied; the device restarts");
  // The new driver must appear under fs/ on both kinds of device. On a ROM device it lies beside
  // the old one in romfs/, and the boot below shows that the one in fs/ is loaded.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "dev/fs/Windows/voltmon.dll"));
  // The installer saved an old driver in RAM first; one in ROM needs no copy
  // (deleting the new driver's file would show it again).
  EXPECT_EQ(r.out.find("write: copy \\Windows\\voltmon.dll -> ") != std::string::npos, GetParam())
      << r.out;
  // No refreshes are needed, since the line that names the loaded driver is printed during the
  // boot.
  const Result boot = Device({"boot", "dev", "--refreshes=0"});
  EXPECT_EQ(boot.status, 0) << Describe(boot);
  // 1.0.1-fix is the version of the build at VOLTMON_ALT_PATH, which MakeDevice stages; a default
  // device reports 1.0.0. The two builds must keep different versions, or this check could not
  // tell the new driver from the old one.
  EXPECT_NE(boot.out.find("Battery loaded: voltmon.dll version 1.0.1-fix"), std::string::npos)
      << boot.out;
}

// "-" is standard output for every file option: the image goes there and
// the report to standard error; no file named "-" appears.
struct StdoutCase {
  const char* name;
  const char* option;
  const char* magic;  // how the image starts
  bool png;           // needs PNG output built in
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StdoutTest : public ToolsTest, public ::testing::WithParamInterface<StdoutCase> {};

TEST_P(StdoutTest, DashIsStandardOutput) {
  if (GetParam().png && !dlg::PngSupported()) GTEST_SKIP() << "PNG output is not built in";
  MakeDevice("dev", true);
  const Result r = Quillon({"--device", "dev", GetParam().option, "-", "cancel"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // rfind with position 0 can match only at the very start, so this tests for a prefix without
  // searching the whole image. The failure message is cut to 64 bytes because a PNG is long and
  // not readable.
  EXPECT_EQ(r.out.rfind(GetParam().magic, 0), 0u) << r.out.substr(0, 64);
  EXPECT_NE(r.err.find("outcome: nothing applied"), std::string::npos) << Describe(r);
  EXPECT_FALSE(fs::exists(dir_ / "-"));
}

TEST_P(StdoutTest, WritesTheNamedFile) {
  if (GetParam().png && !dlg::PngSupported()) GTEST_SKIP() << "PNG output is not built in";
  MakeDevice("dev", true);
  const Result r = Quillon({"--device", "dev", std::string(GetParam().option) + "=dialog.img", "cancel"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  // A file that was not written reads as an empty string, in which the prefix is not found, so a
  // missing image fails here as well.
  EXPECT_EQ(ReadAll(dir_ / "dialog.img").rfind(GetParam().magic, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, StdoutTest,
                         ::testing::Values(StdoutCase{"Svg", "--svg", "<?xml", false},
                                           StdoutCase{"Png", "--png", "\x89PNG", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- voltmon-device ---------------------------------------------------------

// Whether `text` has the shape of `pattern`, where 'd' stands for a digit and
// '+' (first only) for one or more of them.
bool HasShape(const std::string& text, const std::string& pattern) {
  // `t` and `p` walk through the text and the pattern. For "123:04:05" and "+:dd:dd" the leading
  // '+' takes three digits, leaving t = 3 and p = 1 with six characters on each side, which are
  // then compared one by one.
  std::size_t t = 0, p = 0;
  if (!pattern.empty() && pattern[0] == '+') {
    while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
    // The '+' has to take at least one digit, so ":04:05" is refused. It takes all leading digits,
    // so a 'd' directly after it could never match.
    if (t == 0) return false;
    p = 1;
  }
  // Equal remaining lengths are required before the loop, which both refuses text with extra
  // characters and keeps text[t] within bounds.
  if (text.size() - t != pattern.size() - p) return false;
  for (; p < pattern.size(); ++p, ++t) {
    // isdigit is undefined for negative values, and a plain char above 127 may be negative, so the
    // character is converted first.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[t])) != 0;
    if (pattern[p] == 'd' ? !digit : text[t] != pattern[p]) return false;
  }
  return true;
}

// A status row of the simulator's table, its lifetime columns filled:
// "hh:mm:ss.mmm     on|off ... yyyy-mm-dd hh:mm:ss  h:mm:ss  h:mm:ss".
bool IsStatusRow(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  // The first two words and the last four are checked, the latter counted from the end because the
  // columns between them vary. At least six words are needed so that the two groups do not overlap
  // and w.size() - 4 cannot wrap round below zero.
  return w.size() >= 6 && HasShape(w[0], "dd:dd:dd.ddd") && (w[1] == "on" || w[1] == "off") &&
         HasShape(w[w.size() - 4], "dddd-dd-dd") && HasShape(w[w.size() - 3], "dd:dd:dd") &&
         HasShape(w[w.size() - 2], "+:dd:dd") && HasShape(w[w.size() - 1], "+:dd:dd");
}

// The simulator's event row, "hh:mm:ss.mmm     * kind: text".  (Shapes are
// matched by hand: GCC 12 warns about its own std::regex code in the
// optimised sanitizer build.)
bool IsTimelineRow(const std::string& line) {
  // Here '0' stands for any digit and every other character for itself, unlike the 'd' of
  // HasShape. The shape is only the start of the row; the kind and the text follow it.
  static const std::string kShape = "00:00:00.000     * ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = kShape[i] == '0';
    if (digit ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != kShape[i])
      return false;
  }
  // Looks for the first ": " after the fixed start, so the text itself may contain further colons.
  // In "00:00:01.500     * boot: booting" the start is 19 characters long, the kind takes
  // positions 19 to 22 and the colon is at 23.
  const std::size_t colon = line.find(": ", kShape.size());
  // Refuses a row without a separator, with an empty kind, or with nothing after the separator.
  // Passing this also means that the kind checked next has at least one character.
  if (colon == std::string::npos || colon == kShape.size() || colon + 2 >= line.size())
    return false;
  for (std::size_t i = kShape.size(); i < colon; ++i) {
    // A kind consists of lower-case letters and hyphens, so "driver" is accepted while a capital,
    // a digit or a blank refuses the row.
    if (!std::islower(static_cast<unsigned char>(line[i])) && line[i] != '-') return false;
  }
  return true;
}

TEST_F(ToolsTest, BootShowsTheLogAsTheSimulatorDoes) {
  MakeDevice("dev", false);
  // Both spellings of the option must act alike. The second run boots a device that has already
  // been booted and shut down once, so it also shows that a boot leaves the device usable.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"boot", "dev", "--refreshes", "30"},
        std::vector<std::string>{"boot", "dev", "--refreshes=30"}}) {
    const Result r = Device(args);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("     * boot: booting\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     * driver: Battery loaded: voltmon.dll version 1.0.0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("     * shutdown: shut down\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("30 refreshes in "), std::string::npos) << r.out;
    const std::vector<std::string> lines = Split(r.out, '\n');
    // Makes the access to lines[0] below valid; the assertion ends the test when there is too
    // little output.
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("time             AC   batt  pct  V  bkp   bkp%", 0), 0u) << r.out;
    // The last status as a row of the table, its lifetime columns filled.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), IsStatusRow)) << r.out;
    // Everything after the heading must be of a known form: the summary, a status row or an event
    // row. A stray message on standard output therefore fails the test even though all expected
    // lines are present.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.find("refreshes in") != std::string::npos || IsStatusRow(line))
        continue;
      EXPECT_TRUE(IsTimelineRow(line)) << line;
    }
  }
}

TEST_F(ToolsTest, CreatePutsTheDriversInRomOrInRam) {
  MakeDevice("rom", false);
  MakeDevice("ram", false, "", true);
  // Both places are checked on both devices, since a driver written to fs/ and romfs/ alike would
  // boot without any sign of the mistake.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "rom/romfs/Windows/voltmon.dll"));
  EXPECT_FALSE(fs::exists(dir_ / "rom/fs/Windows/voltmon.dll"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "ram/fs/Windows/voltmon.dll"));
  EXPECT_FALSE(fs::exists(dir_ / "ram/romfs/Windows/voltmon.dll"));
}

TEST_F(ToolsTest, CreateTakesAnotherDriverBuild) {
  // Here the other build is given as the device's own driver, not staged for the installer, so the
  // first boot must already report its version.
  const Result made = Device({"create", "dev", "--voltmon", VOLTMON_ALT_PATH, "--rom-tag=none"});
  ASSERT_EQ(made.status, 0) << Describe(made);
  const Result r = Device({"boot", "dev", "--refreshes=0"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("Battery loaded: voltmon.dll version 1.0.1-fix"), std::string::npos) << r.out;
}

TEST_P(FolderTest, InstallShowsTheTranscriptOnceInOrder) {
  MakeDevice("dev", true, "", GetParam());
  // Mixes the forms in which actions may be given: an action as two separate words, and two
  // actions in one argument with a comma between them. They must come out as check battery, click
  // apply, dismiss.
  const Result r = Device({"install", "dev", "check", "battery", "click apply,dismiss"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string reset = "* install: message box \"Message\": \"Reset Now\"\n";
  const std::size_t shown = r.out.find(reset);
  ASSERT_NE(shown, std::string::npos) << r.out;
  // The first and the last occurrence are the same position only when the text appears once.
  EXPECT_EQ(r.out.find("Reset Now"), r.out.rfind("Reset Now")) << "the transcript twice:\n"
                                                                << r.out;
  const std::size_t requested = r.out.find("* restart: restart requested");
  ASSERT_NE(requested, std::string::npos) << r.out;
  // The transcript must tell events in the order they happened: the message box first, then the
  // restart it announces, and the new driver loaded by the boot after that.
  EXPECT_LT(shown, requested) << r.out;
  EXPECT_LT(requested, r.out.find("Battery loaded: voltmon.dll version 1.0.1-fix")) << r.out;
  EXPECT_NE(r.out.find("battery driver: 1.0.1-fix\n"), std::string::npos) << r.out;
}

TEST_F(ToolsTest, InstallFailsWhenTheInstallerReportsAnError) {
  MakeDevice("dev", false);  // nothing staged: the installer cannot read its files
  const Result r = Device({"install", "dev", "check battery", "click apply", "dismiss"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.out.find("* install: message box \"Error\""), std::string::npos) << r.out;
  // The device still runs the driver it was created with, so the failed installation is visible in
  // the report as well as in the exit status.
  EXPECT_NE(r.out.find("battery driver: 1.0.0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the installer reported an error"), std::string::npos) << Describe(r);
}

// ---- a folder that is no usable device is bad input: exit 2 ---------------

struct BadDeviceCase {
  const char* name;
  // Damages a good device in one way; it receives the path of the device's folder. Lambdas without
  // captures convert to this plain function pointer.
  void (*spoil)(const fs::path& dev);
  const char* quillon;  // on quillon's standard error
};

void PrintTo(const BadDeviceCase& c, std::ostream* os) { *os << c.name; }

class BadDeviceTest : public ToolsTest, public ::testing::WithParamInterface<BadDeviceCase> {};

TEST_P(BadDeviceTest, EveryProgramRefusesItAndChangesNothing) {
  MakeDevice("dev", true);
  GetParam().spoil(dir_ / "dev");
  // Taken after the damage, so that it is part of the expected state and a program that tries to
  // repair the folder is caught.
  const auto before = Snapshot(dir_);
  const std::vector<std::vector<std::string>> runs = {
      {"quillon", "--device", "dev", "check gps", "click apply", "dismiss"},
      {"boot", "dev"},
      {"install", "dev", "check gps", "click apply", "dismiss"}};
  for (const auto& run : runs) {
    // The first word of a run selects the program. For quillon it is only a label and is removed
    // from the arguments; "boot" and "install" stay, because they are the commands voltmon-device
    // needs.
    const bool quillon = run[0] == "quillon";
    const std::vector<std::string> args(run.begin() + (quillon ? 1 : 0), run.end());
    const Result r = quillon ? Quillon(args) : Device(args);
    EXPECT_EQ(r.status, 2) << run[0] << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << run[0] << "\n" << Describe(r);
    EXPECT_NE(r.err.find(quillon ? "quillon: " : "voltmon-device: "), std::string::npos)
        << Describe(r);
    // The exact reason is checked for quillon only; for voltmon-device the table holds no wording,
    // so its own name at the front of a message is enough.
    if (quillon) {
      EXPECT_NE(r.err.find(GetParam().quillon), std::string::npos) << Describe(r);
    }
    // Compared after each run and not once at the end, so that a failure names the program that
    // made the change.
    EXPECT_EQ(Snapshot(dir_), before) << run[0];
  }
}

const BadDeviceCase kBadDevices[] = {
    {"NoRegistry", [](const fs::path& d) { fs::remove(d / "registry.reg"); },
     "quillon: dev is not a device folder: no registry.reg"},
    {"NoRootFolder", [](const fs::path& d) { fs::remove_all(d / "fs"); },
     "quillon: dev is not a device folder: no fs/ folder"},
    {"NoRom", [](const fs::path& d) { fs::remove(d / "rom.bin"); },
     "quillon: cannot read the ROM image dev/rom.bin: No such file or directory"},
    {"RegistryNotRegedit", [](const fs::path& d) { std::ofstream(d / "registry.reg") << "junk\n"; },
     "registry.reg:1: "},
};

INSTANTIATE_TEST_SUITE_P(Table, BadDeviceTest, ::testing::ValuesIn(kBadDevices),
                         [](const auto& info) { return std::string(info.param.name); });

// create never writes a device over a folder that holds something else.
TEST_F(ToolsTest, CreateRefusesAFolderThatIsNotEmpty) {
  fs::create_directory(dir_ / "mine");
  // The file has the name of a device's registry, so a folder that merely looks like part of a
  // device must be refused as well.
  std::ofstream(dir_ / "mine" / "registry.reg") << "my own file\n";
  const auto before = Snapshot(dir_);
  const Result r = Device({"create", "mine"});
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_NE(r.err.find("voltmon-device: mine: exists and is not an empty folder"),
            std::string::npos)
      << Describe(r);
  EXPECT_EQ(Snapshot(dir_), before);
  // A folder that exists but is empty is accepted, which shows that the refusal above depends on
  // the contents and not on the folder being there.
  fs::create_directory(dir_ / "empty");
  EXPECT_EQ(Device({"create", "empty"}).status, 0);
}

// ---- a write that fails is reported ------------------------------------------

struct FullCase {
  const char* name;
  bool quillon;
  std::vector<std::string> args;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullDiskTest : public ToolsTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullDiskTest, StandardOutputThatTakesNothingFailsTheRun) {
  // On Linux every write to /dev/full fails as if the disk had no space left. The file is not
  // found on all systems, hence the skip.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  MakeDevice("dev", true);
  const Result r = GetParam().quillon ? Quillon(GetParam().args, "/dev/full")
                                      : Device(GetParam().args, "/dev/full");
  // Output may stay in a buffer until the program ends, so the error can appear as late as the
  // final flush. A program that checks only its earlier writes would return 0 here.
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.err.find(": writing standard output failed"), std::string::npos) << Describe(r);
}

// The Create case uses "new" because the test has already made "dev", and create refuses a folder
// that is not empty; it would then end with 2 before reaching the write that is to fail.
const FullCase kFullCases[] = {
    {"Quillon", true, {"--device", "dev", "cancel"}},
    {"QuillonImage", true, {"--device", "dev", "--svg", "-", "cancel"}},
    {"QuillonHelp", true, {"--help"}},
    {"Boot", false, {"boot", "dev"}},
    {"Install", false, {"install", "dev", "check gps", "click apply", "dismiss"}},
    {"Create", false, {"create", "new"}},
    {"DeviceVersion", false, {"--version"}},
};

INSTANTIATE_TEST_SUITE_P(Table, FullDiskTest, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- quillon and voltmon-device install tell one run alike -----------------

struct AgreeCase {
  const char* name;
  bool stage;
  std::vector<std::string> actions;
  int status;
  const char* outcome;
  // Given without the program's name, so that one text serves for both programs.
  const char* leftOver;  // the report of actions left over ("" none)
};

void PrintTo(const AgreeCase& c, std::ostream* os) { *os << c.name; }

class AgreeTest : public ToolsTest, public ::testing::WithParamInterface<AgreeCase> {};

// The lines of a report that say what the run left, in order.
std::vector<std::string> ReportLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& l : Split(out, '\n')) {
    // The first two texts must stand at the start of the line, so lines that merely mention the
    // registry or a copy further in are not taken. The other two may stand anywhere, because a
    // driver's path comes before them.
    if (l.rfind("registry ", 0) == 0 || l.rfind("file copied: ", 0) == 0 ||
        l.find(" unchanged") != std::string::npos || l.find(".dll changed") != std::string::npos)
      lines.push_back(l);
  }
  return lines;
}

std::string LeftOverLine(const std::string& err, const std::string& program) {
  // Cuts the program's name with the colon and blank after it: for "quillon" that is 7 + 2 = 9
  // characters, which leaves "2 actions were left over ...". The line is expected to start with
  // the name passed in.
  for (const std::string& l : Split(err, '\n'))
    if (l.find("left over") != std::string::npos) return l.substr(program.size() + 2);
  return "";
}

TEST_P(AgreeTest, TheSameActionsGiveTheSameReport) {
  const AgreeCase& c = GetParam();
  // Each program gets a device of its own, made alike. On a shared one the second run would start
  // from what the first had changed, and the reports could not be equal.
  MakeDevice("a", c.stage);
  MakeDevice("b", c.stage);
  std::vector<std::string> q = {"--device", "a"}, d = {"install", "b"};
  q.insert(q.end(), c.actions.begin(), c.actions.end());
  d.insert(d.end(), c.actions.begin(), c.actions.end());
  const Result byQuillon = Quillon(q), byDevice = Device(d);
  EXPECT_EQ(byQuillon.status, c.status) << Describe(byQuillon);
  EXPECT_EQ(byDevice.status, c.status) << Describe(byDevice);
  EXPECT_EQ(LastLine(byQuillon.out), c.outcome) << Describe(byQuillon);
  EXPECT_EQ(LastLine(byDevice.out), c.outcome) << Describe(byDevice);
  EXPECT_EQ(LeftOverLine(byQuillon.err, "quillon"), c.leftOver) << Describe(byQuillon);
  EXPECT_EQ(LeftOverLine(byDevice.err, "voltmon-device"), c.leftOver) << Describe(byDevice);
  EXPECT_EQ(ReportLines(byDevice.out), ReportLines(byQuillon.out))
      << Describe(byQuillon) << Describe(byDevice);
  // Equal reports could also be two empty ones, so the number of lines is fixed too. All cases
  // give three, whether or not something was applied.
  EXPECT_EQ(ReportLines(byQuillon.out).size(), 3u) << Describe(byQuillon);
}

// LeftOverAfterTheRestart ends at the restart that follows "dismiss", so "title-ok" remains and
// the singular wording is tested. In InstallerError "dismiss" closes the error message and
// "cancel" the dialog; nothing is left over, and the status 1 comes from the error alone.
// ApplyWithNothingTicked must not claim that Apply was not pressed.
const AgreeCase kAgreeCases[] = {
    {"BothFixes", true, {"check gps", "check battery", "click apply", "dismiss"}, 0,
     "outcome: the registry fix and the battery and serial driver fix applied; the device "
     "restarts",
     ""},
    {"RegistryFix", true, {"check gps", "click apply", "dismiss"}, 0,
     "outcome: the registry fix applied; the device restarts", ""},
    {"Cancelled", true, {"cancel"}, 0,
     "outcome: nothing applied (Apply was not pressed); no restart", ""},
    {"ApplyWithNothingTicked", true, {"click apply", "title-ok"}, 0, "outcome: nothing applied; no restart",
     ""},
    {"LeftOver", true, {"cancel", "dismiss", "check gps"}, 1,
     "outcome: nothing applied (Apply was not pressed); no restart",
     "2 actions were left over when the dialog ended: dismiss, check gps"},
    {"LeftOverAfterTheRestart", true, {"check gps", "click apply", "dismiss", "title-ok"}, 1,
     "outcome: the registry fix applied; the device restarts",
     "1 action was left over when the dialog ended: title-ok"},
    {"InstallerError", false, {"check battery", "click apply", "dismiss", "cancel"}, 1,
     "outcome: failed (\"Cannot read \\My Documents\\voltmon.ex_\"); nothing applied; no restart",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Table, AgreeTest, ::testing::ValuesIn(kAgreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the image is the dialog as it was last shown --------------------------

struct TickCase {
  const char* name;
  std::vector<std::string> actions;
  int ticks;  // ticked check boxes in the drawing
};

void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class TickTest : public ToolsTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TickTest, TheImageShowsTheBoxesAsLastShown) {
  MakeDevice("dev", true);
  std::vector<std::string> args = {"--device", "dev", "--svg", "d.svg"};
  args.insert(args.end(), GetParam().actions.begin(), GetParam().actions.end());
  const Result r = Quillon(args);
  // Allows 1 as well as 0, since the drawing is what matters here and MessageLeftOpen ends with a
  // message box still open. A status of 2 would mean refused arguments, after which there is no
  // image to examine.
  ASSERT_LE(r.status, 1) << Describe(r);
  // A tick is two strokes of width 2; nothing else in the dialog has them.
  const std::string svg = ReadAll(dir_ / "d.svg");
  // Counts every occurrence by searching on from one character past the last one found. If the
  // image was not written the count is 0, which the cases that expect a tick turn into a failure.
  int strokes = 0;
  for (std::size_t at = svg.find("stroke-width=\"2\""); at != std::string::npos;
       at = svg.find("stroke-width=\"2\"", at + 1))
    ++strokes;
  // For BothFixesApplied two ticks make 2 * 2 = 4 strokes. A change in how the dialog is drawn
  // that gives width 2 to another line, or another width to the tick, has to be followed here.
  EXPECT_EQ(strokes, 2 * GetParam().ticks) << svg;
}

// The boxes must be drawn as they stood when the dialog was last on screen, also when it has
// closed since. Cancelling or applying does not clear a tick, while "uncheck" does, and an open
// message box does not hide the state of the dialog behind it.
const TickCase kTickCases[] = {
    {"NothingTicked", {"cancel"}, 0},
    {"TickedThenCancelled", {"check gps", "cancel"}, 1},
    {"TickedAndUntickedAgain", {"check gps", "uncheck gps", "cancel"}, 0},
    {"RegistryFixApplied", {"check gps", "click apply", "dismiss"}, 1},
    {"BothFixesApplied", {"check gps", "check battery", "click apply", "dismiss"}, 2},
    {"MessageLeftOpen", {"check battery", "click apply"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, TickTest, ::testing::ValuesIn(kTickCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
