// The reader of the release note's JSON: what it takes from a well-formed
// note, and every malformed text refused, never half read.
#include "format/package_note.h"

#include <gtest/gtest.h>

TEST(PackageNote, ReadsTheReleaseAndComponentsOfAWellFormedNoteOnly) {
    // Forty arrays one inside the other, with the brackets balanced, so that the text they go into
    // is well-formed JSON and its depth alone can be the reason it is refused.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const struct {
        const char* what;
        std::string json;
        // Where this is false, the two fields below stay empty in the table and are not compared.
        bool read;
        std::string release;  // and the components, "name source version;" each
        std::string components;
    } cases[] = {
        {"the note as written",
         R"({"type":"tarball","name":"bootstrap-installer","version":"1.2.3","architecture":"x86_64",)"
         R"("components":[{"name":"OpenSSL","source":"openssl","version":"3.0.11-1~deb12u2","package":"libssl-dev"},)"
         R"({"name":"zlib","source":"zlib","version":"1:1.2.13.dfsg-1"}]})",
         true, "1.2.3", "OpenSSL openssl 3.0.11-1~deb12u2;zlib zlib 1:1.2.13.dfsg-1;"},
        {"spaces, escapes and other values", " { \"version\" : \"1.\\u0032\\n\\\"\" , \"n\": [1, -2.5e3, true, null] } ",
         true, "1.2\n\"", ""},
        {"no components", R"({"version":"1.0"})", true, "1.0", ""},
        {"not an object", R"(["version","1.0"])", false, "", ""},
        {"no version", R"({"name":"bootstrap-installer"})", false, "", ""},
        {"a version that is not a string", R"({"version":1.0})", false, "", ""},
        {"something after the object", R"({"version":"1.0"} x)", false, "", ""},
        {"cut short", R"({"version":"1.0")", false, "", ""},
        {"a \\u escape that is not hexadecimal", R"({"version":"\u12G4"})", false, "", ""},
        {"a \\u escape with a sign", R"({"version":"\u-123"})", false, "", ""},
        {"a control character in a string", "{\"version\":\"1.\x01\"}", false, "", ""},
        {"nested too deep", "{\"version\":\"1\",\"x\":" + deep + "}", false, "", ""},
    };
    for (const auto& c : cases) {
        PackageNote note;
        // An assertion, since after a wrong verdict there is nothing worth comparing in note.
        ASSERT_EQ(parse_package_note(c.json, note), c.read) << c.what;
        if (!c.read)
            continue;
        EXPECT_EQ(note.release, c.release) << c.what;
        // The components are flattened into one string, so that a single comparison checks their
        // number and order as well as their fields. The first row gives "OpenSSL openssl
        // 3.0.11-1~deb12u2;" and then "zlib zlib 1:1.2.13.dfsg-1;"; the "package" key of its first
        // component takes no part.
        std::string components;
        for (const PackageComponent& p : note.components)
            components += p.name + " " + p.source + " " + p.version + ";";
        EXPECT_EQ(components, c.components) << c.what;
    }
}
