#!/usr/bin/python3
"""Reads a TAP file with tap.py (Debian's python3-tap) and prints what it
understood in the form tap_read.pl prints for TAP::Parser:
  ok 3 todo=0 skip=0 | DESCRIPTION
    yaml {"key": "value", ...}      (the YAML block below it, every value a string)
    yaml unreadable                 (a block that PyYAML could not read)
  plan 1..N
"""
import json
import sys

from more_itertools import peekable
from tap.parser import Parser


def strings(v):
    if isinstance(v, list):
        return [strings(x) for x in v]
    if isinstance(v, dict):
        return {str(k): strings(x) for k, x in v.items()}
    return None if v is None else str(v)


def main(path):
    sys.stdout.reconfigure(encoding="utf-8")
    # Strict UTF-8: a report that is not UTF-8 is an error here, as it is to
    # any reader that decodes text.
    with open(path, encoding="utf-8", errors="strict") as f:
        lines = peekable(line.rstrip("\n") + "\n" for line in f)
        parser = Parser()
        for line in lines:
            item = parser.parse_line(line.rstrip("\n"), lines)
            if item.category == "test":
                d = item.description
                if d.startswith("-"):
                    d = d[1:].lstrip()
                print("%s %d todo=%d skip=%d | %s" % ("ok" if item.ok else "not ok", item.number,
                                                      item.todo, item.skip, d))
                if item._yaml_block is not None:
                    block = item.yaml_block
                    if block is None:
                        print("  yaml unreadable")
                    else:
                        print("  yaml " + json.dumps(strings(block), sort_keys=True,
                                                     ensure_ascii=False, separators=(",", ":")))
            elif item.category == "plan":
                print("plan 1..%d" % item.expected_tests)


if __name__ == "__main__":
    main(sys.argv[1])
