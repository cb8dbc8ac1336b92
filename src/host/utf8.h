// Reading UTF-8 strictly: what a name may hold, and what may be shown as it
// stands.
#pragma once

#include <cstddef>
#include <string>

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], which must
// lie in s, with its code point in code; 0 when the bytes there are not one
// (malformed, cut short, overlong, a surrogate, past U+10FFFF), code then
// in no particular state.
size_t utf8_sequence(const std::string& s, size_t i, unsigned long& code);

// Whether s is well-formed UTF-8 throughout (utf8_sequence).
bool is_utf8(const std::string& s);
