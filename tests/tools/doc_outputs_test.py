#!/usr/bin/python3
"""Every example of voltmon-sim's output in the READMEs is what it prints.

A ``` block whose first line is "$ voltmon-sim ARGS" is an example: the
command runs as written (through bash, so a redirection in it works) from a
scratch folder laid out like the tree's top, and its standard output must be
the rest of the block, line for line.  A line that is "..." alone stands for
any number of lines.  Wall-clock figures (the seconds a run took, and the
speed-up they give) are masked on both sides.  The command must write
nothing to standard error: the block shows all that a terminal would.

  doc_outputs_test.py SOURCE_DIR PROGRAM MARKDOWN...
"""
import difflib
import os
import re
import subprocess
import sys
import tempfile

PROMPT = "$ voltmon-sim"
ELISION = "..."

# What differs from one run to the next: the wall time, never the virtual one.
WALL_CLOCK = [
    (re.compile(r"virtual in \d+\.\d+ s\)"), "virtual in <wall> s)"),
    (re.compile(r"\d+\.\d+ s of wall time, \d+ times faster"),
     "<wall> s of wall time, <n> times faster"),
    (re.compile(r'"wall_seconds":[0-9.eE+-]+'), '"wall_seconds":<wall>'),
    (re.compile(r'time="\d+(\.\d+)?"'), 'time="<wall>"'),
]


def masked(line):
    for pattern, mask in WALL_CLOCK:
        line = pattern.sub(mask, line)
    return line


def examples(path):
    """(line number, command, expected lines) of each example in `path`."""
    found = []
    block = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if block is None:
                if line.startswith("```"):
                    block = (number, [])
            elif line == "```":
                start, lines = block
                if lines and lines[0].startswith(PROMPT + " "):
                    found.append((start, lines[0][2:], lines[1:]))
                block = None
            else:
                block[1].append(line)
    return found


def matches(expected, actual):
    """Whether `actual` is `expected`, each "..." line any run of lines."""
    pattern = "".join(
        r"(?:[^\n]*\n)*?" if l == ELISION else re.escape(masked(l)) + r"\n" for l in expected)
    text = "".join(masked(l) + "\n" for l in actual)
    return re.fullmatch(pattern, text) is not None


def run(command, scratch):
    env = dict(os.environ)
    env["PATH"] = os.path.join(scratch, "bin") + os.pathsep + env.get("PATH", "")
    return subprocess.run(["bash", "-c", command], cwd=scratch, env=env, capture_output=True,
                          text=True, errors="replace", timeout=240)


def main(source, program, docs):
    failed = 0
    count = 0
    with tempfile.TemporaryDirectory(prefix="doc-outputs-") as scratch:
        os.mkdir(os.path.join(scratch, "bin"))
        os.symlink(program, os.path.join(scratch, "bin", "voltmon-sim"))
        for name in ("scenarios", "tests"):
            os.symlink(os.path.join(source, name), os.path.join(scratch, name))
        for doc in docs:
            shown = os.path.relpath(doc, source)
            for start, command, expected in examples(doc):
                count += 1
                done = run(command, scratch)
                actual = done.stdout.splitlines()
                if done.stderr:
                    print("%s:%d: `%s` wrote to standard error:\n%s" %
                          (shown, start, command, done.stderr))
                    failed += 1
                elif not matches(expected, actual):
                    diff = difflib.unified_diff([masked(l) for l in expected],
                                                [masked(l) for l in actual],
                                                "documented", "printed now", lineterm="")
                    print("%s:%d: `%s` prints something else now (wall clock masked; "
                          "'...' is any lines):\n%s\n" % (shown, start, command, "\n".join(diff)))
                    failed += 1
    if count == 0:
        print("doc_outputs_test: no '%s' example found in %s" % (PROMPT, ", ".join(docs)))
        return 1
    print("doc_outputs_test: %d of %d examples as documented" % (count - failed, count))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]),
                  [os.path.abspath(d) for d in sys.argv[3:]]))
