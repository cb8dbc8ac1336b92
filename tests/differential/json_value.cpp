/*
 * Turns one JSON text into a tree of JsonValue by recursive descent, with one position that moves
 * forward through the text. parse_json() starts the Reader, whose value() looks at the next byte
 * and hands over to the method for that kind of value; arrays and objects call value() again one
 * level deeper. Each method returns false on failure and its callers pass that up at once, so the
 * position stays where reading stopped and the first reason recorded is the one reported. The
 * lookups on JsonValue give null or 0 instead of failing, so callers can chain them.
 */
#include "differential/json_value.h"

#include <cctype>
#include <cstdlib>

namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    // Whitespace may surround the value, but anything else after it is an error: "1 2" reads the 1
    // and then fails at byte 2.
    bool document(JsonValue& out) {
        skip_space();
        if (!value(out, 0))
            return false;
        skip_space();
        return pos_ == s_.size() || fail("text after the value");
    }

    // Meaningful only after a failure. The position is where reading stopped, which can be just
    // past the offending byte, as the string methods step over a byte before judging it.
    std::string error() const { return error_ + " at byte " + std::to_string(pos_); }

private:
    static constexpr int MAX_DEPTH = 64;

    // Keeps the first reason only. An outer method may call this again on the way out, as object()
    // does for a bad key, without hiding the more exact inner message. It returns false so that
    // callers can return its result directly.
    bool fail(const std::string& why) {
        if (error_.empty())
            error_ = why;
        return false;
    }

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Matches only the word's own bytes. In "truex" the word is accepted and the x is then refused
    // by whoever reads on, as text after the value or as a missing comma.
    bool literal(const char* word) {
        const std::string w = word;
        if (s_.compare(pos_, w.size(), w) != 0)
            return fail("an unknown word");
        pos_ += w.size();
        return true;
    }

    // Needs whitespace skipped beforehand and a fresh out, since "false" sets only the type and
    // relies on boolean being false already. The outermost value has depth 0 and depth 64 is the
    // last one accepted, which bounds the recursion on deeply nested input.
    bool value(JsonValue& out, int depth) {
        if (depth > MAX_DEPTH)
            return fail("nested too deep");
        if (pos_ >= s_.size())
            return fail("the text ends where a value should be");
        switch (s_[pos_]) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"':
            out.type = JsonValue::Type::String;
            return string(out.text);
        case 't':
            out.type = JsonValue::Type::Bool;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.type = JsonValue::Type::Bool;
            return literal("false");
        case 'n':
            out.type = JsonValue::Type::Null;
            return literal("null");
        default:
            return number(out);
        }
    }

    // Checks the form and keeps the digits as text, so no precision is lost and no range is
    // imposed here. It is also where a byte that starts no value ends up, which then fails as "not
    // a number".
    bool number(JsonValue& out) {
        const size_t start = pos_;
        if (s_[pos_] == '-')
            ++pos_;
        const size_t digits = pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
            ++pos_;
        // Refuses a missing integer part, as in "-" or ".5", and a leading zero, as in "01". A
        // single zero passes, so "0", "-0" and "0.5" are fine.
        if (pos_ == digits || (s_[digits] == '0' && pos_ - digits > 1))
            return fail("not a number");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            const size_t fraction = ++pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
                ++pos_;
            if (pos_ == fraction)
                return fail("a number without digits after its point");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            const size_t exponent = pos_;
            while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
                ++pos_;
            if (pos_ == exponent)
                return fail("a number without digits in its exponent");
        }
        out.type = JsonValue::Type::Number;
        out.text = s_.substr(start, pos_ - start);
        return true;
    }

    // Reads exactly four hex digits of either case into code, the highest first: "00e9" gives
    // 0xe9. The length is checked first, so the loop cannot run past the end.
    bool hex4(unsigned long& code) {
        if (s_.size() - pos_ < 4)
            return fail("a short \\u escape");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                              : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
                              : c >= 'A' && c <= 'F'                      ? c - 'A' + 10
                                                                          : -1;
            if (digit < 0)
                return fail("a \\u escape that is not hex");
            code = code * 16 + static_cast<unsigned long>(digit);
        }
        return true;
    }

    // Writes one code point in one to four bytes, the leading byte holding the top bits and each
    // later byte six more. For example 0xe9 becomes c3 a9 and 0x20ac becomes e2 82 ac. Surrogates
    // must be resolved by the caller.
    static void append_utf8(std::string& out, unsigned long code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    bool unicode_escape(std::string& out) {
        unsigned long code = 0;
        if (!hex4(code))
            return false;
        if (code >= 0xd800 && code < 0xdc00) {
            unsigned long low = 0;
            if (s_.compare(pos_, 2, "\\u") != 0)
                return fail("a lone high surrogate");
            pos_ += 2;
            if (!hex4(low) || low < 0xdc00 || low >= 0xe000)
                return fail("a high surrogate without its low one");
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        } else if (code >= 0xdc00 && code < 0xe000) {
            return fail("a lone low surrogate");
        }
        append_utf8(out, code);
        return true;
    }

    bool string(std::string& out) {
        ++pos_;  // the opening quote
        out.clear();
        while (pos_ < s_.size()) {
            // The unsigned type matters: where char is signed, bytes from 0x80 up would be
            // negative and fall under the control character test below. As it is, they are copied
            // unchanged.
            const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return fail("a control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= s_.size())
                break;
            const char e = s_[pos_++];
            // The two strings run in parallel: the position of the escape letter in plain is the
            // position of its character in meant, so "n" at index 6 gives a newline.
            const std::string plain = "\"\\/bfnrt";
            const std::string meant = "\"\\/\b\f\n\r\t";
            if (e == 'u') {
                if (!unicode_escape(out))
                    return false;
            } else if (plain.find(e) != std::string::npos) {
                out += meant[plain.find(e)];
            } else {
                return fail("an unknown escape in a string");
            }
        }
        return fail("a string that does not end");
    }

    // The empty array is handled before the loop, because the loop insists on a value after each
    // comma. That is also what refuses a trailing comma, as in "[1,]".
    bool array(JsonValue& out, int depth) {
        ++pos_;
        out.type = JsonValue::Type::Array;
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            JsonValue item;
            skip_space();
            if (!value(item, depth + 1))
                return false;
            out.items.push_back(std::move(item));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("an array without ',' or ']'");
        }
    }

    bool object(JsonValue& out, int depth) {
        ++pos_;
        out.type = JsonValue::Type::Object;
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            std::string key;
            // string() steps over its first byte unchecked, so the quote has to be tested before
            // the call.
            if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key))
                return fail("an object key that is not a string");
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != ':')
                return fail("an object key without ':'");
            ++pos_;
            skip_space();
            JsonValue member;
            if (!value(member, depth + 1))
                return false;
            // emplace() does not replace an existing entry, and its second result is false for a
            // repeated key. Such an object is refused instead of one of the two values being
            // chosen silently.
            if (!out.members.emplace(key, std::move(member)).second)
                return fail("a key given twice: " + key);
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("an object without ',' or '}'");
        }
    }

    // A reference, so the text must outlive the Reader; parse_json() keeps both within one call.
    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// The shared null value lives for the whole program, so the returned reference stays valid even
// for a missing key. A chain such as v["a"]["b"] therefore ends in null when "a" is absent.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    static const JsonValue none;
    const auto it = members.find(key);
    return type == Type::Object && it != members.end() ? it->second : none;
}

// Only plain digits count, so "-1", "1.5" and "1e3" all give 0, just as a real 0 does. A caller
// who must tell them apart has to look at type and text. Too large a number gives strtoull's
// maximum.
uint64_t JsonValue::count() const {
    if (type != Type::Number || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

bool parse_json(const std::string& text, JsonValue& out, std::string* why) {
    // Clears what an earlier parse left, which the reader relies on. After a failure out may hold
    // the part read so far and should not be used.
    out = JsonValue();
    Reader reader(text);
    if (reader.document(out))
        return true;
    if (why)
        *why = reader.error();
    return false;
}
