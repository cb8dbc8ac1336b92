// What an installer file's payload, and the agent zip it may carry, must be
// for the installer to take them: read from the file or from bytes in
// memory, never unpacked. The installer runs these rules on its own file
// before unzip sees it and on the payload's agent zip before unzip unpacks
// that; examine-installer runs the same rules on any file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/agent_keys.h"
#include "format/zip_directory.h"

extern const std::string BUNDLE_NAME;    // "bundle.zip"
extern const std::string URL_FILE_NAME;  // "installAgentURL.txt"
// The public keys the agent zip must be signed with, when the payload
// carries them (parse_agent_keys' form).
extern const std::string KEY_FILE_NAME;  // "installAgentKey.pub"
extern const std::string AGENT_START_SCRIPT;  // "install"

// The largest agent zip a payload may carry deflated: examine-installer
// inflates it in memory to read it.
constexpr uint64_t MAX_DEFLATED_AGENT_BYTES = 64ull << 20;

// Whether a directory entry name is that of an agent zip:
// "InstallAgent_" + anything + ".zip", case-sensitive.
bool is_agent_zip_name(const std::string& name);

// The agent zip the installer takes among the names of one directory (the
// payload's top level, the directory the installer unpacked it in), in the
// order given: AGENT_ZIP_NAME ("InstallAgent.zip") wherever it stands, else
// the first is_agent_zip_name; a name holding "/" lies below the directory
// and is none. Its index in names, or -1 for none.
long choose_agent_zip(const std::vector<std::string>& names);

// The entries of the payload of the installer file open as fd: its
// executable image ends at the end of its section header table, and the zip
// archive after it is exactly there (read_zip_directory). False when the file
// cannot be read or is cut, extended or otherwise not laid out so; then, when
// why is not null, *why says which rule failed, as read_zip_directory does.
// With layout not null, a file that is read gets its archive's layout there.
bool read_installer_payload(int fd, std::vector<ZipEntry>& entries, std::string* why = nullptr,
                            ZipLayout* layout = nullptr);

// Whether entries are a payload that unzip unpacks as they say and the
// installer takes whole: zip_entries_acceptable; no symbolic link (the link
// type in the upper bits of the external attributes, whatever host made the
// entry); a file entry "bundle.zip"; at most one agent zip among the top
// level names ("InstallAgent.zip" or "InstallAgent_*.zip", whether entries
// or directories on the way to them), and that one a file, deflated only up
// to MAX_DEFLATED_AGENT_BYTES; nothing at or below KEY_FILE_NAME but a file
// of that name, of at most MAX_KEY_LIST_SIZE bytes. When not, and why is
// not null, *why names the first rule broken and the entry, e.g. "an
// entry's name is not plain: a\b" or "bundle.zip is missing" (names raw,
// unescaped).
bool payload_entries_acceptable(const std::vector<ZipEntry>& entries, std::string* why = nullptr);

// The keys of the payload's KEY_FILE_NAME, its member read through read
// from the installer file whose acceptable entries these are: keys empty,
// and true, when the payload has no such file. False, with keys empty and
// (when why is not null) *why saying what failed, when the member does not
// unpack to its size and CRC-32 or parse_agent_keys refuses what it holds:
// a file that carries a key file the installer cannot read is refused,
// never taken for one without keys.
bool read_payload_keys(const ReadAt& read, const std::vector<ZipEntry>& entries,
                       std::vector<AgentKey>& keys, std::string* why = nullptr);

// The agent zip the installer takes from an acceptable payload's entries
// (choose_agent_zip of their names): the one top-level "InstallAgent.zip"
// or "InstallAgent_*.zip" file, else none (-1).
long payload_agent_index(const std::vector<ZipEntry>& entries);

// Whether agent, the entries of a payload's agent zip, are an agent the
// installer unpacks beside payload's entries: zip_entries_acceptable (links
// allowed); a top-level "install" that is a regular file (no file type, or
// a regular one); and no entry that is, or lies below, a name of payload or
// a directory on the way to one (unzip would unpack it over the payload).
// When not, and why is not null, *why names the rule and the entry.
bool agent_entries_acceptable(const std::vector<ZipEntry>& agent, const std::vector<ZipEntry>& payload,
                              std::string* why = nullptr);

// The whole check of a payload's agent zip of size bytes read through read,
// a plain zip: read_zip_directory (from offset 0), agent_entries_acceptable,
// and every member read to its size and CRC-32 (members_whole). The agent's
// entries and layout land in agent and layout (when not null). When false,
// and why is not null, *why says why.
bool agent_zip_acceptable(const ReadAt& read, uint64_t size, const std::vector<ZipEntry>& payload,
                          std::vector<ZipEntry>& agent, std::string* why = nullptr,
                          ZipLayout* layout = nullptr);
