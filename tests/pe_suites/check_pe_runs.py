#!/usr/bin/env python3
"""Checks the registration of the suites' runs against the device binary.

Lists the build's tests (ctest --show-only=json-v1) and, for every gtest
executable that has tests named "pe.<case>", requires:
  - the same cases as its native run, but those whose name says "Internals"
    (they reach into a native build and stay native-only by name);
  - on each, the label pe and an environment naming, through one of the
    variables the suites read, a PE image (a file that starts with "MZ").
"""
import argparse
import json
import os
import subprocess
import sys

VARIABLES = ("VOLTMON_DRIVER_FILE", "VOLTMON_FRAME_DOUBLE_FILE", "VOLTMON_ACLINK_LAYER_FILE")


def prop(test, name):
    for p in test.get("properties", []):
        if p["name"] == name:
            return p["value"]
    return None


def gtest_case(test):
    for arg in test.get("command", [])[1:]:
        if arg.startswith("--gtest_filter="):
            return arg[len("--gtest_filter="):]
    return None


def is_pe_image(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"MZ"
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ctest", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    listing = subprocess.run([args.ctest, "-N", "--show-only=json-v1"], cwd=args.build,
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]

    native, pe = {}, {}
    problems = []
    for test in tests:
        case = gtest_case(test)
        if case is None:
            continue
        exe = test["command"][0]
        if test["name"].startswith("pe."):
            pe.setdefault(exe, set()).add(case)
            if "pe" not in (prop(test, "LABELS") or []):
                problems.append(f"{test['name']}: no label pe")
            env = prop(test, "ENVIRONMENT") or []
            images = [e.split("=", 1)[1] for e in env
                      if e.split("=", 1)[0] in VARIABLES and "=" in e]
            if not images:
                problems.append(f"{test['name']}: its environment names no driver build "
                                f"({', '.join(VARIABLES)})")
            for image in images:
                if not is_pe_image(image):
                    problems.append(f"{test['name']}: {image} is not a PE image")
        else:
            native.setdefault(exe, set()).add(case)

    if not pe:
        problems.append("no suite has a run against the device binary")
    for exe, cases in sorted(pe.items()):
        expected = {c for c in native.get(exe, set()) if "Internals" not in c}
        missing = sorted(expected - cases)
        extra = sorted(cases - native.get(exe, set()))
        name = os.path.basename(exe)
        for c in missing[:10]:
            problems.append(f"{name}: {c} runs natively only, and its name does not say why")
        if len(missing) > 10:
            problems.append(f"{name}: ... and {len(missing) - 10} more")
        for c in extra[:10]:
            problems.append(f"{name}: {c} runs on the PE only")
        print(f"{name}: {len(cases)} cases on the device binary, "
              f"{len(native.get(exe, set())) - len(expected)} native-only by name")

    for p in problems:
        print("pe runs:", p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
