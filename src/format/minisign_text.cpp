/*
 * Checks and decodes the text of a minisign file in three separate steps. split_minisign_lines
 * cuts the text into lines, is_untrusted_comment_line judges one such line, and decode_base64
 * turns an encoded text into bytes of a size the caller already knows. The first two name the
 * broken rule in why, while decode_base64 just returns false.
 */
#include "format/minisign_text.h"

const std::string UNTRUSTED_COMMENT_PREFIX = "untrusted comment: ";

// Empty text passes with no lines. When a line is refused, lines still holds the ones split before
// it.
bool split_minisign_lines(const std::string& text, size_t max_size,
                          std::vector<MinisignLine>& lines, std::string& why) {
    lines.clear();
    if (text.size() > max_size) {
        why = "it is larger than " + std::to_string(max_size) + " bytes";
        return false;
    }
    if (!text.empty() && text.back() != '\n') {
        why = "it does not end with a line feed";
        return false;
    }
    for (size_t start = 0; start < text.size();) {
        // The text is known to end with a line feed, so find succeeds for every start below the
        // size and lf is a real position.
        const size_t lf = text.find('\n', start);
        MinisignLine line;
        line.length = lf + 1 - start;
        // For "ab\r\n" from start 0, lf is 3, length is 4 and the text is "ab". One carriage
        // return is dropped here; in "ab\r\r\n" the other stays in the text and is refused below.
        size_t end = lf;
        if (end > start && text[end - 1] == '\r')
            --end;
        line.text = text.substr(start, end - start);
        if (line.text.find('\0') != std::string::npos) {
            why = "line " + std::to_string(lines.size() + 1) + " holds a NUL byte";
            return false;
        }
        if (line.text.find('\r') != std::string::npos) {
            why = "line " + std::to_string(lines.size() + 1) +
                  " holds a carriage return before its end";
            return false;
        }
        lines.push_back(std::move(line));
        start = lf + 1;
    }
    return true;
}

bool is_untrusted_comment_line(const MinisignLine& line, const std::string& what,
                               std::string& why) {
    // A text shorter than the prefix compares unequal, so it is refused too, even "untrusted
    // comment:" without the final space.
    if (line.text.compare(0, UNTRUSTED_COMMENT_PREFIX.size(), UNTRUSTED_COMMENT_PREFIX) != 0) {
        why = what + " does not start with \"" + UNTRUSTED_COMMENT_PREFIX + "\"";
        return false;
    }
    if (line.length > MAX_UNTRUSTED_COMMENT_LINE) {
        why = what + " is longer than " + std::to_string(MAX_UNTRUSTED_COMMENT_LINE) + " bytes";
        return false;
    }
    return true;
}

namespace {

// The value of a base64 digit; -1 for any other byte ('=' included).
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

bool decode_base64(const std::string& text, size_t size, std::string& out) {
    // The one canonical encoding of size bytes: that many groups of four
    // characters, the last one padded; the length checked first keeps the
    // positions below within the text.
    const size_t groups = (size + 2) / 3;
    // For size 4, groups is 2 and padding is 2: eight characters, six of them digits carrying 36
    // bits, four more than the 32 wanted.
    const size_t padding = groups * 3 - size;
    if (text.size() != groups * 4)
        return false;
    out.clear();
    uint32_t bits = 0;
    size_t held = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0)
            return false;
        // Bits already written out may fall off the top of the unsigned value: held is at most 12
        // here, so the low bits are all that is read.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xff);
        }
    }
    // A "=" among the digits has already failed in base64_value. "QQ==" gives the byte 0x41 with
    // four zero bits left over; "QR==" gives the same byte but leaves 0001, so it is refused.
    for (size_t i = text.size() - padding; i < text.size(); ++i)
        if (text[i] != '=')
            return false;
    // The bits left over past the last byte must be zero.
    return out.size() == size && (bits & ((1u << held) - 1)) == 0;
}
