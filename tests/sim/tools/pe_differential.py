#!/usr/bin/env python3
"""The device binary against the native build of the same sources.

Runs each example scenario (and the built-in day) twice with voltmon-sim: on a
device whose voltmon.dll is the device build's PE image (with the PE of the
second build staged for installs), and on one with the native driver builds.
The two runs must print the same timeline, write the same JSON (virtual
times, statuses, samplings, events) and end with the same exit status; only
the wall-clock figures may differ.

Usage: pe_differential.py --sim P --device-tool P --pe DLL --pe-fix DLL
                          --scenarios DIR --work DIR
"""
import argparse
import json
import pathlib
import shutil
import subprocess
import sys

# The wall-clock figures: the summary's speed line, the JSON's wall_seconds.
WALL_LINE = "s of wall time"


def without_wall(value):
    if isinstance(value, dict):
        return {k: without_wall(v) for k, v in value.items() if "wall" not in k}
    if isinstance(value, list):
        return [without_wall(v) for v in value]
    return value


def timeline(text):
    return [line for line in text.splitlines() if WALL_LINE not in line]


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=600)


def make_device(args, folder, pe):
    cmd = [args.device_tool, "create", str(folder)]
    if pe:
        cmd += ["--voltmon", args.pe, "--stage", args.pe_fix]
    made = run(cmd)
    if made.returncode != 0:
        sys.exit(f"cannot create {folder}: {made.stderr}")
    # The device really holds the PE: a ROM file that starts as one.
    if pe and (folder / "romfs/Windows/voltmon.dll").read_bytes()[:2] != b"MZ":
        sys.exit(f"{folder}: voltmon.dll is not the PE image")


def simulate(args, folder, scenario, out):
    cmd = [args.sim, "--device", str(folder), "--no-progress", f"--json={out}"]
    if scenario is not None:
        cmd.append(str(scenario))
    done = run(cmd)
    data = json.loads(out.read_text()) if out.exists() else None
    return done, data


def main():
    parser = argparse.ArgumentParser()
    for option in ("--sim", "--device-tool", "--pe", "--pe-fix", "--scenarios", "--work"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    cases = [(path.stem, path) for path in sorted(pathlib.Path(args.scenarios).glob("*.scn"))]
    cases.append(("built-in-day", None))
    failed = 0
    for name, scenario in cases:
        results = {}
        for kind in ("pe", "native"):
            folder = work / f"{name}.{kind}"
            make_device(args, folder, kind == "pe")
            results[kind] = simulate(args, folder, scenario, work / f"{name}.{kind}.json")
        (pe, pe_json), (native, native_json) = results["pe"], results["native"]
        problems = []
        if pe.returncode != native.returncode:
            problems.append(f"exit status {pe.returncode} on the PE, {native.returncode} native")
        if pe.stderr != native.stderr:
            problems.append(f"standard error differs:\n--- PE\n{pe.stderr}--- native\n{native.stderr}")
        if "Battery loaded: voltmon.dll" not in pe.stdout:
            problems.append("the PE run loaded no battery driver")
        a, b = timeline(pe.stdout), timeline(native.stdout)
        if a != b:
            first = next(i for i in range(min(len(a), len(b)) + 1)
                         if i >= len(a) or i >= len(b) or a[i] != b[i])
            problems.append(f"timelines differ from line {first + 1}:\n  PE:     "
                            f"{a[first] if first < len(a) else '(end)'}\n  native: "
                            f"{b[first] if first < len(b) else '(end)'}")
        if pe_json is None or native_json is None:
            problems.append("a run wrote no JSON")
        elif without_wall(pe_json) != without_wall(native_json):
            problems.append("the JSON documents differ beyond their wall-clock figures")
        if problems:
            failed += 1
            print(f"FAIL {name}: " + "\n  ".join(problems))
        else:
            print(f"ok   {name}: {len(a)} lines, exit {pe.returncode}")
    if failed:
        sys.exit(f"{failed} of {len(cases)} scenarios ran differently on the PE")


if __name__ == "__main__":
    main()
