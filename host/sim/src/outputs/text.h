// Text from outside the program (scenario file names, `say` lines, an
// expectation as written, the installer's messages) as the outputs write
// it: always valid UTF-8, and on a terminal or in TAP without control
// characters, with a visible escape for what was changed (see
// sim/timeline.h, ValidUtf8 and Printable).  Here: the UTF-8 decoder that
// both and the XML escaping of JUnit share.
//
// Calls the C library only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim::text {

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4; no
// overlong forms, no surrogates, nothing above U+10FFFF) with its code
// point in *cp, or 0 when the byte there does not start one.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t* cp);

// Appends "\xNN" for the byte `b` and "\uNNNN" for the code point `cp`.
void AppendByteEscape(std::string* out, unsigned char b);
void AppendCodePointEscape(std::string* out, char32_t cp);

// Appends the Printable form (sim/timeline.h) of the character, or of the
// byte that starts no character, at s[i]; returns how many bytes of `s` it
// took.
std::size_t AppendPrintable(std::string* out, std::string_view s, std::size_t i);

}  // namespace sim::text
