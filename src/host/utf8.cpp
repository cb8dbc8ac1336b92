/*
 * Decodes one sequence at a time; is_utf8 steps through a string by the lengths returned and stops
 * at the first 0.
 */
#include "host/utf8.h"

size_t utf8_sequence(const std::string& s, size_t i, unsigned long& code) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t length = c < 0x80 ? 1 : c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
    if (length == 0 || s.size() - i < length)
        return 0;
    // Keeps the lead byte's payload bits: E2 82 AC has length 3, so E2 & 0F gives 2, then 82 and
    // 20AC.
    code = length == 1 ? c : c & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3f);
    }
    // Smallest code point for each length; E0 80 80 decodes to 0, below 0x800, and is refused as
    // overlong.
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return 0;
    return length;
}

bool is_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned long code = 0;
        const size_t length = utf8_sequence(s, i, code);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}
