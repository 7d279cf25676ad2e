#!/usr/bin/python3
"""voltmon-sim's HTML report in a real browser (headless Chromium):

  html_browser.py --program VOLTMON_SIM --scenarios DIR --out DIR

makes the pages of the example scenarios and of a failing run whose names,
`say` lines and expectations are made to break a page (markup and script in
them, quotes, ampersands, control characters, a very long line), loads each
with JavaScript on and off, and checks what a person sees: no console
error, the counts that the JSON output of the same run has, the failure
rows, every link's target (a failure's mark on the chart, its row in the
log), the filters hiding what they should, nothing injected, and the page's
script allowed by its Content-Security-Policy.  The pages and a screenshot
of the failing run's page (hostile.png) stay in the --out folder for a
person to look at.

The browser is VOLTMON_CHROMIUM, else chromium on PATH; without one the
test fails (scripts/deps.sh installs Debian's chromium): it never skips.
Prints a line per check and "N passed, N failed"; exits 1 on a failure.
"""
import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

# The text that tries to break out of the page's markup, attributes and
# script, in the scenario's file name, a `say` line and the expectations.
INJECTION = "</script><img src=x onerror=alert(1)>"
NAME = 'x<img src=x onerror=alert(1)> "q" \'s\' & üé ✓.scn'
SAY = INJECTION + " \"double\" 'single' & &amp; &lt; ü Ωμέγα ✓ \x01 end"
LONG = "L" * 30000
HOSTILE = f"""# A failing run with text made to break a page.
at 0s plug in
boot
every 1s until 40s poll
at 1s say {SAY}
at 2s say {LONG}
every 1s until 20s resume
at 25s expect bkp% in 40..60
at 30s expect note "</script><svg onload=alert(2)>" within 1s
every 5s until 40s expect pct == 50
"""

# Everything a check needs from a page, in one evaluation.
INSPECT = r"""(() => {
  const byId = (id) => document.getElementById(id);
  const shown = (e) => e.getClientRects().length > 0;
  const target = (a) => {
    const id = decodeURIComponent(a.getAttribute("href").slice(1));
    const t = byId(id);
    return {id: id, found: t !== null, svg: t !== null && t.closest("svg") !== null,
            log: t !== null && t.closest(".log") !== null,
            tag: t === null ? null : t.tagName.toLowerCase(),
            section: a.closest("section") === null ? null : a.closest("section").id,
            targetSection: t === null || t.closest("section") === null ? null
                         : t.closest("section").id};
  };
  const ids = Array.from(document.querySelectorAll("[id]"), (e) => e.id);
  const runs = Array.from(document.querySelectorAll("section.run"), (s) => {
    const lines = Array.from(s.querySelectorAll(".expectations tbody tr"))
        .filter((r) => !r.id.endsWith("-errors"));
    const rows = Array.from(s.querySelectorAll(".log tbody tr"));
    return {
      id: s.id, result: s.dataset.result, name: s.querySelector("h2 .name").textContent,
      passed: lines.filter((r) => r.classList.contains("passed")).length,
      failed: lines.filter((r) => r.classList.contains("failed")).length,
      errorsRow: s.querySelector("tr[id$='-errors']").className,
      failures: Array.from(s.querySelectorAll(".expectations tr.failed li:not(.more)"), (li) => ({
        text: li.textContent, links: Array.from(li.querySelectorAll("a"), target)})),
      rows: rows.length, rowsShown: rows.filter(shown).length,
      rowTexts: rows.map((r) => r.cells[2].textContent),
      marks: Array.from(s.querySelectorAll("svg .mark"), (m) => target(m)),
      svgs: s.querySelectorAll("svg").length,
      filters: s.querySelector(".filters") !== null && shown(s.querySelector(".filters")),
    };
  });
  const csp = document.querySelector("meta[http-equiv='Content-Security-Policy']");
  return {
    title: document.title, totals: Object.assign({}, document.querySelector(".totals").dataset),
    runs: runs, links: Array.from(document.querySelectorAll("a[href^='#']"), target),
    duplicateIds: ids.filter((id, i) => ids.indexOf(id) !== i),
    scripts: document.scripts.length, images: document.images.length,
    handlers: document.querySelectorAll("[onerror],[onload],[onclick],[onmouseover]").length,
    foreign: document.querySelectorAll("iframe,object,embed,link,base,form").length,
    csp: csp === null ? "" : csp.content,
    script: document.scripts.length ? document.scripts[0].textContent : "",
  };
})()"""

# Sets a section's filters and reads which rows stay shown.
FILTER = r"""((section, text, untick) => {
  const s = document.getElementById(section);
  const input = s.querySelector(".filters input[type=search]");
  input.value = text;
  input.dispatchEvent(new Event("input"));
  for (const box of s.querySelectorAll(".filters input[type=checkbox]")) {
    const want = !untick.includes(box.value);
    if (box.checked !== want) { box.checked = want; box.dispatchEvent(new Event("change")); }
  }
  const rows = Array.from(s.querySelectorAll(".log tbody tr"));
  return {
    shown: rows.filter((r) => r.getClientRects().length > 0).map((r) => r.id),
    rows: rows.map((r) => ({id: r.id, kind: r.dataset.kind, text: r.textContent})),
    counter: s.querySelector(".filters .shown").textContent,
  };
})"""

# Goes to a fragment from the top of the page, as a click on its link does;
# where it landed.
GO = r"""((id) => new Promise((done) => {
  scrollTo(0, 0);
  location.hash = "#" + id;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const t = document.getElementById(id);
    const box = t.getBoundingClientRect();
    done({target: document.querySelector(":target") === t, hidden: t.hidden === true,
          top: box.top, bottom: box.bottom, height: innerHeight, scrolled: scrollY});
  }));
}))"""


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print("ok - " + what)
        else:
            self.failed += 1
            print("not ok - " + what + ("\n  " + str(detail)[:2000] if detail != "" else ""))
        return ok


def run_sim(program, args, cwd):
    p = subprocess.run([program, "--no-progress", "--quiet"] + args, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stderr.decode(errors="replace")


def summaries(path):
    with open(path, encoding="utf-8") as f:
        return [r["summary"] for r in json.load(f)["runs"]]


def check_counts(c, info, runs, label):
    """The page's counts are those of the JSON output of the same run."""
    c.check(len(info["runs"]) == len(runs), f"{label}: a section per scenario",
            (len(info["runs"]), len(runs)))
    passed = sum(1 for r in runs if r["exit_status"] == 0)
    c.check(info["totals"] == {"scenarios": str(len(runs)), "passed": str(passed),
                               "failed": str(len(runs) - passed)},
            f"{label}: the totals count the scenarios, passed and failed", info["totals"])
    for s, r in zip(info["runs"], runs):
        c.check(s["name"] == r["scenario"], f"{label}: {r['scenario']}: named as given",
                s["name"])
        c.check((s["passed"], s["failed"]) == (r["expectations_passed"],
                                               r["expectations_failed"]),
                f"{label}: {r['scenario']}: the expectations passed and failed",
                (s["passed"], s["failed"], r["expectations_passed"], r["expectations_failed"]))
        c.check((s["result"] == "passed") == (r["exit_status"] == 0),
                f"{label}: {r['scenario']}: the verdict", s["result"])
        c.check(s["svgs"] == 1, f"{label}: {r['scenario']}: its chart, inline", s["svgs"])


def check_links(c, info, label):
    """Every in-page link has its target; a failure's links lead to its mark
    on the chart and its row in the log, a mark to a log row, of the same
    scenario."""
    broken = [l for l in info["links"] if not l["found"]]
    c.check(not broken and info["links"], f"{label}: every link's target exists", broken[:5])
    c.check(not info["duplicateIds"], f"{label}: no id twice", info["duplicateIds"][:5])
    for s in info["runs"]:
        bad = []
        for f in s["failures"]:
            where = sorted("chart" if l["svg"] else "log" if l["log"] else l["tag"] or "nothing"
                           for l in f["links"])
            same = all(l["targetSection"] == s["id"] for l in f["links"])
            if where not in (["chart", "log"], ["log"]) or not same:
                bad.append((f["text"][:200], where))
        marks = [m for m in s["marks"] if not (m["log"] and m["tag"] == "tr")]
        c.check(not bad and not marks,
                f"{label}: {s['name'][:60]}: failures link to the chart and the log", bad + marks)


def event_texts(path):
    """The texts of the events of a JSON output, as a page shows them: an
    ASCII control but tab and newline as \\xNN."""
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["runs"]
    return [re.sub(r"[\x00-\x08\x0b-\x1f\x7f]", lambda m: "\\x%02x" % ord(m.group()), e["text"])
            for r in runs for e in r["events"]]


def check_hostile(c, info, events):
    """Nothing of the hostile text became markup, and all of it is shown as
    the other outputs show it."""
    c.check(info["images"] == 0 and info["handlers"] == 0 and info["foreign"] == 0,
            "hostile: no element made of the scenario's text",
            (info["images"], info["handlers"], info["foreign"]))
    c.check(info["scripts"] == 1, "hostile: the page's one script only", info["scripts"])
    s = info["runs"][0]
    c.check(s["name"] == NAME, "hostile: the name shown as it is", s["name"])
    c.check(NAME in info["title"], "hostile: the name in the title", info["title"])
    say = [t for t in events if INJECTION in t]
    c.check(len(say) == 1 and say[0] in s["rowTexts"] and "\\x01" in say[0],
            "hostile: the say line shown as text, its control escaped",
            (say, [t for t in s["rowTexts"] if "double" in t]))
    missing = [t[:100] for t in events if not any(t in r for r in s["rowTexts"])]
    c.check(not missing, "hostile: every event's text in the log", missing[:5])
    c.check(LONG in s["rowTexts"], "hostile: the very long line kept whole",
            max(len(t) for t in s["rowTexts"]))
    texts = " ".join(f["text"] for f in s["failures"])
    c.check("<svg onload=alert(2)>" in texts and "found none" in texts,
            "hostile: the failure quoting markup shown as text", texts[:300])
    c.check(s["failed"] == 3 and s["errorsRow"] == "failed",
            "hostile: three failed lines and the unexpected errors", (s["failed"], s["errorsRow"]))
    folded = [t for t in s["rowTexts"] if "more errors like the 10 before" in t]
    c.check(len(folded) == 1, "hostile: the repeated error folded into one row", folded)


def check_filters(c, page, section):
    """The text filter shows just the rows with the text; a kind left
    unticked hides its rows; "show all" shows every row again."""
    # Only in capitals in the log ("Battery loaded", "BatteryLifePercent").
    r = page.evaluate(f"{FILTER}({json.dumps(section)}, ' bATTERY ', [])")
    want = [x["id"] for x in r["rows"] if "battery" in x["text"].lower()]
    c.check(r["shown"] == want and 0 < len(want) < len(r["rows"]),
            "filter: the text filter shows the rows with the text, in any case",
            (len(r["shown"]), len(want), len(r["rows"])))
    c.check(r["counter"] == f"{len(want)} of {len(r['rows'])} rows shown",
            "filter: it says how many rows it shows", r["counter"])
    r = page.evaluate(f"{FILTER}({json.dumps(section)}, '', ['error', 'driver'])")
    want = [x["id"] for x in r["rows"] if x["kind"] not in ("error", "driver")]
    c.check(r["shown"] == want and len(want) < len(r["rows"]),
            "filter: unticked kinds are hidden, the others shown", (len(r["shown"]), len(want)))
    r = page.evaluate(f"""(() => {{
      document.querySelector("#{section} .filters button").click();
      return {FILTER}({json.dumps(section)}, "", []);
    }})()""")
    c.check(len(r["shown"]) == len(r["rows"]), "filter: show all shows every row",
            (len(r["shown"]), len(r["rows"])))


def check_going_there(c, page, info):
    """A failure's links land on its mark and its row, in view, and a row a
    filter hides is shown when a link leads to it."""
    f = info["runs"][0]["failures"][0]
    chart = next(l["id"] for l in f["links"] if l["svg"])
    log = next(l["id"] for l in f["links"] if l["log"])
    r = page.evaluate(f"{GO}({json.dumps(chart)})")
    c.check(r["target"] and r["scrolled"] > 0 and -2 <= r["top"] < r["height"],
            "links: a failure's time lands on its mark on the chart", r)
    section = info["runs"][0]["id"]
    page.evaluate(f"{FILTER}({json.dumps(section)}, 'no row has this', [])")
    r = page.evaluate(f"{GO}({json.dumps(log)})")
    c.check(r["target"] and not r["hidden"] and r["scrolled"] > 0 and -2 <= r["top"] < r["height"],
            "links: a link to a row a filter hides shows it", r)


def check_script_allowed(c, info, label):
    digest = base64.b64encode(hashlib.sha256(info["script"].encode()).digest()).decode()
    c.check(f"script-src 'sha256-{digest}'" in info["csp"] and "default-src 'none'" in info["csp"],
            f"{label}: the policy allows the page's script alone",
            f"the script's hash is sha256-{digest} (kScriptSha256 of html_assets.cpp); "
            f"the policy: {info['csp']}")


def problems(c, page, label):
    found = page.problems()
    c.check(not found, f"{label}: no console error", found)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    out = os.path.abspath(a.out)
    c = Checks()

    for f in os.listdir(out):
        if f.endswith((".html", ".json", ".png", ".scn")):
            os.remove(os.path.join(out, f))
    with open(os.path.join(out, NAME), "w", encoding="utf-8") as f:
        f.write(HOSTILE)
    rc, err = run_sim(a.program, ["--html", "examples.html", "--json=examples.json",
                                  "--sample-every", "1d", os.path.abspath(a.scenarios)], out)
    c.check(rc == 0, "the examples pass", err)
    rc, err = run_sim(a.program, ["--html", "hostile.html", "--json=hostile.json",
                                  "--sample-every", "1d", NAME], out)
    c.check(rc == 1, "the hostile run fails", err)

    exe = cdp.find_browser()
    if not c.check(exe is not None, "a browser: chromium (scripts/deps.sh installs it) or "
                   "VOLTMON_CHROMIUM"):
        return finish(c)
    url = lambda name: "file://" + urllib.parse.quote(os.path.join(out, name))
    with cdp.Browser(exe) as b:
        for name, label in (("examples.html", "examples"), ("hostile.html", "hostile")):
            page = b.open(url(name))
            info = page.evaluate(INSPECT)
            check_counts(c, info, summaries(os.path.join(out, name[:-5] + ".json")), label)
            check_links(c, info, label)
            check_script_allowed(c, info, label)
            c.check(all(s["filters"] for s in info["runs"]), f"{label}: filters with JavaScript")
            if label == "hostile":
                check_hostile(c, info, event_texts(os.path.join(out, "hostile.json")))
                page.screenshot(os.path.join(out, "hostile.png"))
                check_filters(c, page, info["runs"][0]["id"])
                check_going_there(c, page, info)
            else:
                page.screenshot(os.path.join(out, "examples.png"), whole=False)
            problems(c, page, label)

            # Without JavaScript: every row shown, no filter, links still land.
            page = b.open(url(name), scripts=False)
            info = page.evaluate(INSPECT)
            c.check(all(s["rows"] == s["rowsShown"] and not s["filters"] for s in info["runs"]),
                    f"{label} without JavaScript: every row shown, no filters",
                    [(s["rows"], s["rowsShown"], s["filters"]) for s in info["runs"]])
            check_links(c, info, label + " without JavaScript")
            first = next((f for s in info["runs"] for f in s["failures"]), None)
            if first:
                mark = next(l["id"] for l in first["links"] if l["svg"])
                page = b.open(url(name) + "#" + urllib.parse.quote(mark), scripts=False)
                at = page.evaluate(f"document.querySelector(':target') === "
                                   f"document.getElementById({json.dumps(mark)})")
                c.check(at, f"{label} without JavaScript: a link to a mark lands on it")
            problems(c, page, label + " without JavaScript")
    return finish(c)


def finish(c):
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
