/*
 * Finds the package note in an ELF image and turns its JSON text into a PackageNote.
 * read_package_note walks the section headers and loads each note section of acceptable size,
 * find_in_section cuts the note's text out of it, and parse_package_note has a JsonReader build a
 * tree of JsonValue from which the wanted strings are copied. Image bytes come through the
 * caller's ReadAt, and nothing is kept between calls. Section sizes and JSON nesting are bounded,
 * so a strange image cannot cause a huge read or a deep recursion.
 */
#include "format/package_note.h"

#include <map>

#include "format/elf_image.h"

namespace {

constexpr uint32_t SHT_NOTE_TYPE = 7;
constexpr uint64_t SECTION_HEADER_SIZE = 64;
constexpr uint32_t PACKAGE_NOTE_TYPE = 0xcafe1a7e;
// A note section bigger than this is not ours: never read it whole.
constexpr uint64_t NOTE_SECTION_MAX = 1 << 16;

// Rounds up to a multiple of four: 4 stays 4 and 5 becomes 8. Called with 32-bit sizes held in 64
// bits, the addition cannot wrap.
uint64_t padded4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The package note's text among the notes of one note section, without its
// terminating NUL; false when there is none.
bool find_in_section(const std::string& notes, std::string& text) {
    uint64_t pos = 0;
    while (notes.size() - pos >= 12) {
        // A note starts with three 4-byte words (name size, descriptor size, type), followed by
        // the name and then the descriptor, each padded to four bytes. With a 4-byte name the
        // descriptor starts 16 bytes after pos.
        const uint64_t name_size = little_endian(notes, pos, 4);
        const uint64_t desc_size = little_endian(notes, pos + 4, 4);
        const uint64_t type = little_endian(notes, pos + 8, 4);
        const uint64_t desc_at = pos + 12 + padded4(name_size);
        // desc_at is compared first so that the subtraction after it cannot wrap. A note that
        // claims more bytes than the section has ends the search, since no later note could be
        // located from it.
        if (desc_at > notes.size() || desc_size > notes.size() - desc_at)
            return false;
        // The length 4 is passed so that the string keeps its NUL, which counts as part of the
        // owner name.
        if (type == PACKAGE_NOTE_TYPE && name_size == 4 && notes.compare(pos + 12, 4, std::string("FDO\0", 4)) == 0) {
            text = notes.substr(desc_at, desc_size);
            // Cuts at the first NUL, wherever it stands; a text without one is kept whole.
            text.erase(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            return true;
        }
        pos = desc_at + padded4(desc_size);
    }
    return false;
}

// A small JSON reader for the note: objects, arrays, strings, and the other
// literals skipped over. Only what the note needs is kept.
struct JsonValue {
    // Says which of the fields below is filled: text for STRING, members for OBJECT, items for
    // ARRAY. A number, true, false or null stays OTHER and its value is dropped.
    enum Kind { OTHER, STRING, OBJECT, ARRAY } kind = OTHER;
    std::string text;
    std::map<std::string, JsonValue> members;
    std::vector<JsonValue> items;
};

// A recursive descent parser with one position, pos_, that moves forward through the text. It
// keeps a reference to the string, which must outlive the reader, and reads one document, as pos_
// is not reset. After a false return the position and the values filled so far mean nothing.
class JsonReader {
public:
    explicit JsonReader(const std::string& s) : s_(s) {}

    bool read_document(JsonValue& v) {
        if (!read_value(v, 0))
            return false;
        skip_space();
        // Anything but white space after the first value makes the document invalid.
        return pos_ == s_.size();
    }

private:
    // The outermost value has depth 0, so a value inside 16 containers is still read and one
    // inside 17 is refused. This bounds the stack that the mutual recursion of read_value,
    // read_object and read_array can use.
    static constexpr int DEPTH_MAX = 16;
    const std::string& s_;
    size_t pos_ = 0;

    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool take(char c) {
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool read_value(JsonValue& v, int depth) {
        if (depth > DEPTH_MAX)
            return false;
        skip_space();
        if (pos_ >= s_.size())
            return false;
        if (s_[pos_] == '"') {
            v.kind = JsonValue::STRING;
            return read_string(v.text);
        }
        if (s_[pos_] == '{')
            return read_object(v, depth);
        if (s_[pos_] == '[')
            return read_array(v, depth);
        // Leaves kind as it was, which works because each value read into is a fresh JsonValue
        // with kind OTHER.
        return read_literal();
    }

    // Numbers, true, false, null: checked for their characters only.
    bool read_literal() {
        const size_t start = pos_;
        while (pos_ < s_.size() && std::string("0123456789+-.eEtruefalsn").find(s_[pos_]) != std::string::npos)
            ++pos_;
        // False when no character matched, which is also how a stray "]" or "}" in place of a
        // value is refused, as in "[1,]".
        return pos_ > start;
    }

    bool read_object(JsonValue& v, int depth) {
        v.kind = JsonValue::OBJECT;
        ++pos_;
        if (take('}'))
            return true;
        do {
            std::string key;
            JsonValue member;
            // read_string expects the quote at pos_ itself, unlike take and read_value, which skip
            // white space first.
            skip_space();
            if (!read_string(key) || !take(':') || !read_value(member, depth + 1))
                return false;
            // With a repeated key, the last value replaces the earlier ones.
            v.members[key] = std::move(member);
        } while (take(','));
        return take('}');
    }

    bool read_array(JsonValue& v, int depth) {
        v.kind = JsonValue::ARRAY;
        ++pos_;
        if (take(']'))
            return true;
        do {
            JsonValue item;
            if (!read_value(item, depth + 1))
                return false;
            v.items.push_back(std::move(item));
        } while (take(','));
        return take(']');
    }

    bool read_string(std::string& out) {
        if (pos_ >= s_.size() || s_[pos_] != '"')
            return false;
        ++pos_;
        out.clear();
        while (pos_ < s_.size() && s_[pos_] != '"') {
            const char c = s_[pos_++];
            // The cast keeps UTF-8 bytes from 0x80 up from looking negative where char is signed,
            // which would refuse them as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size() || !read_escape(out))
                return false;
        }
        // The loop stops at the closing quote or at the end of the text. The first gives true and
        // steps past the quote; the second is an unclosed string and gives false.
        return pos_++ < s_.size();
    }

    bool read_escape(std::string& out) {
        const char c = s_[pos_++];
        // The two strings run in parallel: the letter at an index in simple stands for the
        // character at the same index in meant, so "n", at index 5, gives a line feed.
        const std::string simple = "\"\\/bfnrt";
        const std::string meant = "\"\\/\b\f\n\r\t";
        if (simple.find(c) != std::string::npos) {
            out += meant[simple.find(c)];
            return true;
        }
        // All four characters must be hex digits before std::stoul sees them: it would accept
        // leading spaces or a sign, and throws when it finds no digits.
        if (c != 'u' || s_.size() - pos_ < 4 ||
            s_.find_first_not_of("0123456789abcdefABCDEF", pos_) < pos_ + 4)
            return false;
        const unsigned long code = std::stoul(s_.substr(pos_, 4), nullptr, 16);
        pos_ += 4;
        append_utf8(out, code);
        return true;
    }

    // A \u escape as UTF-8 (surrogates kept as their own three bytes: the
    // printing escapes them as bytes that are not UTF-8).
    static void append_utf8(std::string& out, unsigned long code) {
        // Four hex digits reach 0xffff at most, so three bytes are enough. For example, 0xe9
        // becomes c3 a9 and 0x20ac becomes e2 82 ac.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }
};

// A missing member and one that is not a string both give "", so a caller that must tell them
// apart, as for "version", looks in members itself.
std::string string_member(const JsonValue& object, const std::string& key) {
    auto it = object.members.find(key);
    return it != object.members.end() && it->second.kind == JsonValue::STRING ? it->second.text : "";
}

}  // namespace

bool parse_package_note(const std::string& json, PackageNote& note) {
    JsonValue root;
    JsonReader reader(json);
    if (!reader.read_document(root) || root.kind != JsonValue::OBJECT)
        return false;
    auto version = root.members.find("version");
    if (version == root.members.end() || version->second.kind != JsonValue::STRING)
        return false;
    // Nothing in note is written before the checks above pass. From here on the result is true,
    // even when "components" is missing or not an array, which leaves the list empty.
    note.json = json;
    note.name = string_member(root, "name");
    note.release = version->second.text;
    note.components.clear();
    auto components = root.members.find("components");
    if (components == root.members.end() || components->second.kind != JsonValue::ARRAY)
        return true;
    for (const JsonValue& c : components->second.items)
        if (c.kind == JsonValue::OBJECT)
            note.components.push_back({string_member(c, "name"), string_member(c, "source"),
                                       string_member(c, "version")});
    return true;
}

bool read_package_note(const ReadAt& read, uint64_t image_end, PackageNote& note) {
    ElfSectionTable table;
    // Each entry must hold at least the 64 bytes read below, and the table must end exactly at
    // image_end, so an end that belongs to some other layout is refused.
    if (!read_section_table(read, image_end, table) || table.entry_size < SECTION_HEADER_SIZE ||
        table.offset + table.count * table.entry_size != image_end)
        return false;
    for (uint64_t i = 0; i < table.count; ++i) {
        std::string section;
        // Steps by the table's own entry size but reads the first 64 bytes. In them the type is at
        // 4, the file offset at 24 and the size at 32.
        if (!read(table.offset + i * table.entry_size, SECTION_HEADER_SIZE, section))
            return false;
        const uint64_t offset = little_endian(section, 24, 8);
        const uint64_t size = little_endian(section, 32, 8);
        std::string notes, text;
        // The size limit and the range tests come before the read, and offset is compared first so
        // that the subtraction cannot wrap. A section that fails is passed over, whereas an
        // unreadable header ends the search.
        if (little_endian(section, 4, 4) != SHT_NOTE_TYPE || size > NOTE_SECTION_MAX || offset > image_end ||
            size > image_end - offset || !read(offset, size, notes))
            continue;
        // The first matching note decides: if its JSON is refused, later sections are not tried.
        if (find_in_section(notes, text))
            return parse_package_note(text, note);
    }
    return false;
}
