#!/usr/bin/python3
"""Validates voltmon-sim's JSON outputs against its JSON Schema with a
complete validator (Debian's python3-jsonschema, draft 2020-12):
  validate_json.py SCHEMA FILE...
A FILE ending in .jsonl is JSON Lines, every line a record; any other is
one JSON document.  Also reads every number as a double, as JavaScript and
jq do, and checks that no integer loses a digit that way.  Prints each
problem and exits 1 when there is one; prints "valid: N documents" else.
"""
import json
import sys

import jsonschema

DOUBLE_EXACT = 2 ** 53


def integers(v, path, out):
    if isinstance(v, bool):
        return
    if isinstance(v, int):
        if abs(v) > DOUBLE_EXACT:
            out.append("%s: %d is not exact as a double" % (path, v))
    elif isinstance(v, list):
        for i, x in enumerate(v):
            integers(x, "%s/%d" % (path, i), out)
    elif isinstance(v, dict):
        for k, x in v.items():
            integers(x, "%s/%s" % (path, k), out)


def main(schema_path, files):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    problems = []
    documents = 0
    for path in files:
        with open(path, encoding="utf-8", errors="strict") as f:
            if path.endswith(".jsonl"):
                texts = [(f"{path}:{n}", line) for n, line in enumerate(f, 1)]
            else:
                texts = [(path, f.read())]
        for where, text in texts:
            doc = json.loads(text)
            documents += 1
            for e in validator.iter_errors(doc):
                message = e.message if len(e.message) < 300 else e.message[:300] + "..."
                problems.append("%s: %s: %s" % (where, "/" + "/".join(map(str, e.path)), message))
            integers(doc, where, problems)
    for p in problems[:50]:
        print(p)
    if problems:
        print("%d problems" % len(problems))
        return 1
    print("valid: %d documents" % documents)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
