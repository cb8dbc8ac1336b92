// What the entries of an archive the installer unpacks (the payload, a
// payload's agent zip) may be named and sized: names that both Info-ZIP's and
// busybox's unzip unpack as they stand, one entry per name, and trees that
// rm can remove again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "format/zip_directory.h"

// The bounds on a name: its components (a directory's trailing "/" aside),
// its bytes, and the bytes of one component. Well within what rm (busybox's
// keeps a descriptor per level) and a path below the workspace can hold.
constexpr size_t MAX_NAME_LEVELS = 256;
constexpr size_t MAX_NAME_BYTES = 3072;
constexpr size_t MAX_COMPONENT_BYTES = 255;

// Whether e names a directory (its name ends in "/").
bool is_directory_entry(const ZipEntry& e);

// e's name without a directory's trailing "/".
std::string entry_path(const ZipEntry& e);

// The directories on the way to name, outermost first, each without its
// trailing "/": "a/b/c" and "a/b/c/" both give "a", "a/b".
std::vector<std::string> directories_on_the_way(const std::string& name);

// Whether entries are named and sized so that both unzips unpack each as
// its name says, and only once:
// - every name plain: not empty, not absolute; no empty, "." or ".."
//   component, the trailing "/" of a directory aside; no backslash, no NUL
//   or other control character (bytes below 0x20 and 0x7f);
// - its last component does not end in ";" and digits (Info-ZIP's unzip
//   takes them off);
// - bytes of 0x80 and above only in a name made on Unix (Info-ZIP's unzip
//   recodes the names of other systems), and a name flagged as UTF-8 is
//   UTF-8;
// - at most MAX_NAME_LEVELS components, MAX_NAME_BYTES bytes, and
//   MAX_COMPONENT_BYTES bytes in a component;
// - no two entries of the same name (a directory's trailing "/" aside), and
//   no entry below an entry that is not a directory;
// - the two sizes of a stored entry equal;
// - a file made on Unix has a mode that gives its owner read permission
//   (both unzips apply that mode, none at all for zero; the agent runs as
//   the owner).
// When not, and why is not null, *why names the first rule broken and the
// entry, e.g. "an entry's name is not plain: a\b" (names raw, unescaped).
bool zip_entries_acceptable(const std::vector<ZipEntry>& entries, std::string* why = nullptr);
