// A strict reader of one JSON text, for what the differential test reads:
// examine-installer's --json output and the generator's manifest lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number as written
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool is_null() const { return type == Type::Null; }
    // The member named key; a null value when this is no object or has none.
    const JsonValue& operator[](const std::string& key) const;
    // A number written as a non-negative integer; 0 for anything else.
    uint64_t count() const;
};

// Parses text as exactly one JSON value (whitespace around it allowed) into
// out. False, with *why saying what is wrong where, when text is not one.
bool parse_json(const std::string& text, JsonValue& out, std::string* why = nullptr);
