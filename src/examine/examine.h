// What examine-installer prints about an installer file: "key: value" lines,
// or the same as one JSON object. Every name, the URL and the reason are
// shown with each byte that is not printable UTF-8 escaped as \xNN, so a
// file cannot write control sequences to the terminal or hide a character.
#pragma once

#include <string>

#include "format/installer_file.h"

// s with every byte that is not part of a printable UTF-8 character written
// as \xNN: C0 and C1 controls, DEL, bytes of a malformed, overlong or
// surrogate sequence, and the characters that reorder text (U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069). Everything else, a backslash
// included, is kept.
std::string escape_unprintable(const std::string& s);

// The lines of file, each ending in a newline. A file that is not whole
// starts with "whole: no (REASON)"; a whole one with "whole: yes".
std::string examination_text(const InstallerFile& file);

// The same as one JSON object on one line, ending in a newline.
std::string examination_json(const InstallerFile& file);

// The whole program: "examine-installer [--json] FILE". Writes to out and
// err; returns the exit status: 0 when the installer would take the file, 1
// when not, 2 when it cannot be read or the arguments are wrong.
int examine_main(int argc, char** argv, std::string& out, std::string& err);
