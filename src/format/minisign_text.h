// The text layer shared by minisign's public key files and signature files:
// lines, comment lines and base64, read as narrowly as `minisign` writes
// them and never more widely than `minisign -V` reads them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The longest untrusted comment line, its line end included: what
// `minisign -V` reads into its comment buffer. `minisign -S -c` and
// `minisign -G` write no longer line that `minisign -V` takes.
constexpr size_t MAX_UNTRUSTED_COMMENT_LINE = 1023;

extern const std::string UNTRUSTED_COMMENT_PREFIX;  // "untrusted comment: "

// One line of a minisign file: its text without the line end, and its
// length with it.
struct MinisignLine {
    std::string text;
    size_t length = 0;
};

// Splits text, a file of at most max_size bytes, into lines, each ended by a
// line feed, or by a carriage return and a line feed (as `minisign -V` reads
// both). False, with the rule broken in why, when the text is larger ("it is
// larger than MAX_SIZE bytes"), does not end with a line end, or a line
// holds a NUL byte or a carriage return before its end: `minisign -V` reads
// C strings and trims carriage returns, so it would read such a line
// otherwise than its bytes say.
bool split_minisign_lines(const std::string& text, size_t max_size,
                          std::vector<MinisignLine>& lines, std::string& why);

// Whether line is an untrusted comment line `minisign -V` reads whole: it
// starts with UNTRUSTED_COMMENT_PREFIX and is no longer than
// MAX_UNTRUSTED_COMMENT_LINE. False with the rule broken in why; what names
// the line in it ("its first line").
bool is_untrusted_comment_line(const MinisignLine& line, const std::string& what,
                               std::string& why);

// Decodes text, standard base64 with '=' padding in its canonical form only
// (the length a multiple of four, the padding at the end and nothing after
// it, unused bits zero), into exactly size bytes in out. False otherwise,
// out then in no particular state.
bool decode_base64(const std::string& text, size_t size, std::string& out);
