// The HTML report's style and script (see html_assets.h).
#include "outputs/html_assets.h"

namespace sim::html {

const char* const kStyle = R"css(
:root { color-scheme: light; --fail: #c1121f; --ok: #2b8a3e; --muted: #5c636a; --line: #dee2e6; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, sans-serif; color: #212529; background: #f1f3f5; }
header, section.run { max-width: 1280px; margin: 0 auto 16px; padding: 16px 24px;
  background: #fff; border-bottom: 1px solid var(--line); }
h1 { font-size: 20px; margin: 0 0 6px; }
h2 { font-size: 18px; margin: 0 0 10px; overflow-wrap: anywhere; }
h3 { font-size: 15px; margin: 18px 0 6px; }
a { color: #1864ab; }
code, .t { font-family: ui-monospace, monospace; font-size: 13px; }
.verdict { display: inline-block; min-width: 3.2em; padding: 0 6px; margin-right: 6px;
  border-radius: 4px; color: #fff; font-size: 13px; text-align: center; vertical-align: middle; }
.verdict.ok { background: var(--ok); }
.verdict.fail { background: var(--fail); }
.totals { margin: 0 0 10px; }
.wall { color: var(--muted); }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; padding: 3px 8px; border-bottom: 1px solid var(--line);
  overflow-wrap: anywhere; }
th { background: #f8f9fa; font-weight: 600; }
td.n { text-align: right; white-space: nowrap; }
.overview td:first-child { width: 5em; }
dl.summary { display: grid; grid-template-columns: max-content 1fr; gap: 1px 16px; margin: 0; }
dl.summary dt { color: var(--muted); }
dl.summary dd { margin: 0; overflow-wrap: anywhere; }
figure.chart { margin: 14px 0 0; }
figure.chart svg { display: block; width: 100%; height: auto; }
figure.chart .notice { color: var(--muted); }
.mark rect { fill: #ff0054; fill-opacity: 0.08; stroke: none; }
.mark:hover rect, .mark:focus rect { fill-opacity: 0.3; }
.mark:target rect { fill-opacity: 0.35; stroke: #212529; stroke-width: 2; }
.mark rect.time, .mark:hover rect.time { fill: none; stroke: none; }
.mark:target rect.time { fill: #fab005; fill-opacity: 0.35; stroke: none; }
tr.failed > td:nth-child(3) { color: var(--fail); font-weight: 600; }
tr.passed > td:nth-child(3) { color: var(--ok); }
.expectations ul { margin: 0; padding-left: 1.2em; }
.expectations td:nth-child(1) { width: 4em; }
.expectations td:nth-child(3) { width: 5em; }
.expectations td:nth-child(4) { width: 9em; }
.log table { table-layout: fixed; }
.log th:nth-child(1) { width: 9.5em; }
.log th:nth-child(2) { width: 13em; }
.log td:nth-child(3) { white-space: pre-wrap; }
/* A very long text scrolls in its cell instead of filling the page. */
div.x { max-height: 9em; overflow-y: auto; }
.log tr.unexpected td, .log tr.failure td { background: #fff0f1; }
.log tr.unexpected td:nth-child(2), .log tr.failure td:nth-child(2) { color: var(--fail); font-weight: 600; }
.log tr.expected td:nth-child(2) { color: var(--muted); }
.log tr:target td { background: #ffec99; }
.alike, .more { color: var(--muted); }
.filters { display: flex; flex-wrap: wrap; gap: 4px 14px; align-items: center; margin: 0 0 6px;
  padding: 6px 8px; background: #f8f9fa; border: 1px solid var(--line); border-radius: 4px; }
.filters[hidden] { display: none; }
.filters input[type=search] { min-width: 16em; padding: 2px 6px; }
.filters label { white-space: nowrap; }
.filters .shown { color: var(--muted); margin-left: auto; }
)css";

// Between CDATA marks in comments: an XML reader of the page takes the
// script as text, a browser as a comment line.
const char* const kScript = R"js(
//<![CDATA[
(function () {
  "use strict";
  function each(list, f) { Array.prototype.forEach.call(list, f); }
  // The filters of one event log: rows of the kinds left unticked, and rows
  // without the text asked for, are hidden.
  function filters(log) {
    var panel = log.querySelector(".filters");
    var rows = log.querySelectorAll("tbody tr");
    var kinds = panel.querySelectorAll("input[type=checkbox]");
    var text = panel.querySelector("input[type=search]");
    var shown = panel.querySelector(".shown");
    function apply() {
      var off = {};
      each(kinds, function (k) { if (!k.checked) off[k.value] = true; });
      var q = text.value.trim().toLowerCase();
      var n = 0;
      each(rows, function (r) {
        var hide = off[r.getAttribute("data-kind")] === true ||
            (q !== "" && r.textContent.toLowerCase().indexOf(q) < 0);
        r.hidden = hide;
        if (!hide) n += 1;
      });
      shown.textContent = n + " of " + rows.length + " rows shown";
    }
    function clear() {
      each(kinds, function (k) { k.checked = true; });
      text.value = "";
      apply();
    }
    each(kinds, function (k) { k.addEventListener("change", apply); });
    text.addEventListener("input", apply);
    panel.querySelector("button").addEventListener("click", clear);
    panel.hidden = false;
    apply();
    return { log: log, clear: clear };
  }
  var logs = [];
  each(document.querySelectorAll(".log"), function (l) { logs.push(filters(l)); });
  // A link to a row that a filter hides shows that whole log again.
  function reveal() {
    var id = decodeURIComponent(location.hash.slice(1));
    var target = id === "" ? null : document.getElementById(id);
    if (target === null || !target.hidden) return;
    logs.forEach(function (l) { if (l.log.contains(target)) l.clear(); });
    target.scrollIntoView();
  }
  window.addEventListener("hashchange", reveal);
  reveal();
})();
//]]>
)js";

const char* const kScriptSha256 = "SQHiKm/D+gNgonMCrtF4VetOVVfghyPz4Q4pLrAKs10=";

}  // namespace sim::html
