#!/usr/bin/python3
"""Reads a CSV output as a spreadsheet or pandas would: strict UTF-8, the
csv module's dialect, every row as wide as the header.  Prints
"rows: N" and the set of scenario names, or the problem and exits 1."""
import csv
import json
import sys


def main(path):
    sys.stdout.reconfigure(encoding="utf-8")
    try:
        with open(path, encoding="utf-8", errors="strict", newline="") as f:
            rows = list(csv.reader(f))
    except (UnicodeDecodeError, csv.Error) as e:
        print("unreadable: %s" % e)
        return 1
    header = rows[0]
    for n, row in enumerate(rows[1:], 2):
        if len(row) != len(header):
            print("row %d has %d fields, the header %d" % (n, len(row), len(header)))
            return 1
    column = header.index("scenario")
    print("rows: %d" % (len(rows) - 1))
    print("scenarios: " + json.dumps(sorted({r[column] for r in rows[1:]}), ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
