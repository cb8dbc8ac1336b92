// The small one-line text files of the installer.
#pragma once

#include <string>

// Reads the bytes of path up to its first line feed (not included) or its
// end into line. False, with line empty, when the file cannot be opened.
bool read_first_line(const std::string& path, std::string& line);

// Replaces the content of path with text, exactly, never through a symbolic
// link at path itself: a link there is a failure (O_NOFOLLOW), so the write
// lands in no file but the one named. False on any failure.
bool write_text_file(const std::string& path, const std::string& text);
