// The payload appended to the installer file and the agent URL inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/zip_directory.h"
#include "host/report.h"

// Status of self_extract when the payload could not be unpacked.
constexpr int SELF_EXTRACT_FAILED = 201;

// Unpacks the installer's own file, named as own_proc_path("exe"), into dir with
// self_extract_command, between two checks. Returns 0, or SELF_EXTRACT_FAILED
// when the file is not a whole installer file (read_installer_payload) or
// its entries are not acceptable (payload_entries_acceptable); when the shell
// could not run or was killed by a signal, or unzip (or the shell) exited
// with an error code (2 or more; 1 means warnings only); or when what is in
// dir afterwards is not the payload (payload_unpacked, with only_payload:
// dir is the run's own workspace). When the user interrupted unzip (see
// end_if_interrupted) the run ends there, as interrupted. Reports nothing.
int self_extract(const std::string& dir, bool only_payload);

// The entries of the payload of the installer file open as fd: its
// executable image ends at the end of its section header table, and the zip
// archive after it is exactly there (read_zip_directory). False when the file
// cannot be read or is cut, extended or otherwise not laid out so; then, when
// why is not null, *why says which rule failed, as read_zip_directory does.
// With layout not null, a file that is read gets its archive's layout there.
bool read_installer_payload(int fd, std::vector<ZipEntry>& entries, std::string* why = nullptr,
                            ZipLayout* layout = nullptr);

// Whether entries are a payload that unzip unpacks as they say: every name
// plain (not empty, not absolute; no empty, "." or ".." component, the
// trailing "/" of a directory aside; no backslash, no NUL or other control
// character: bytes below 0x20 and 0x7f), no symbolic link (the link type in
// the upper bits of the external attributes, whatever host made the entry),
// the two sizes of a stored entry equal, and a file entry "bundle.zip" among
// them. When not, and why is not null, *why names the first rule broken and
// the entry, e.g. "an entry's name is not plain: a\b" or "bundle.zip is
// missing" (names raw, unescaped).
bool payload_entries_acceptable(const std::vector<ZipEntry>& entries, std::string* why = nullptr);

// Whether dir holds every entry as unzip should have left it: a regular file
// of the entry's size, or a directory for a name ending in "/"; and every
// file entry other than "bundle.zip" (the URL file, an agent zip: small) with
// the CRC-32 the directory gives. Looked up inside dir only, no link
// followed on the way, directories on the way opened for look-up alone (a
// directory of mode 0111 does not stop the check). With only_payload (dir
// is the run's own workspace) every directory in dir is first given u+rwx,
// then nothing may be in dir but the entries and the directories on the way
// to them, and every directory must be listable. When false, and why is not
// null, *why says what was found.
bool payload_unpacked(const std::string& dir, const std::vector<ZipEntry>& entries,
                      bool only_payload, std::string* why = nullptr);

// "unzip -qq <exe> -d <dir> < /dev/null", each path quoted and dir through
// command_path: unzip never waits for an answer.
std::string self_extract_command(const std::string& exe, const std::string& dir);

// Whether a status of that command means the payload was unpacked.
bool self_extract_succeeded(int status);

// The first line of the file at path, without its line feed and untrimmed.
// "" when the file is missing (no message) or empty; "" after reporting
// "Failed to open install agent URL file" when it exists but cannot be read.
std::string read_agent_url(const std::string& path, ReportFn report);
