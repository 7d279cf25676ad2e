// The HTML report's style and script, the same on every page: the page
// holds them inline, since it may name no file or address outside itself.
//
// The script only adds the event log's filters (by kind, by text) to a page
// that shows everything without it, and reads the page's own elements: no
// data is written into it, so no text from a scenario can reach a script.
// The page's Content-Security-Policy lets only this script run, by its
// SHA-256 (kScriptSha256, base64, which a test checks against the script).
//
// Calls nothing; data only.
#pragma once

namespace sim::html {

extern const char* const kStyle;
extern const char* const kScript;
extern const char* const kScriptSha256;

}  // namespace sim::html
