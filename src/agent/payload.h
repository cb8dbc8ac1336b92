// The payload appended to the installer file and the agent URL inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/payload_rules.h"
#include "agent/zip_directory.h"
#include "host/report.h"

// Status of self_extract when the payload could not be unpacked.
constexpr int SELF_EXTRACT_FAILED = 201;

// The agent zip the payload carries, as self_extract found it unpacked and
// checked: its name in the unpack directory and the descriptor it was read
// through, which is what unzip is handed to unpack it. Empty (fd -1) when
// the payload carries none. Closes the descriptor when it goes.
class PayloadAgentZip {
public:
    PayloadAgentZip() = default;
    ~PayloadAgentZip();
    PayloadAgentZip(const PayloadAgentZip&) = delete;
    PayloadAgentZip& operator=(const PayloadAgentZip&) = delete;

    // Takes fd over, closing one held before.
    void hold(const std::string& name, int fd);
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

private:
    std::string name_;
    int fd_ = -1;
};

// Unpacks the installer's own file, named as own_proc_path("exe"), into dir with
// self_extract_command, between two checks. Returns 0, or SELF_EXTRACT_FAILED
// when the file is not a whole installer file (read_installer_payload), its
// entries are not acceptable (payload_entries_acceptable) or the key file
// it carries cannot be read (read_payload_keys, from the file itself before
// unzip runs: its keys land in keys, none when it carries no key file);
// when the shell could not run or was killed by a signal, or unzip (or the shell) exited
// with an error code (2 or more; 1 means warnings only); when what is in
// dir afterwards is not the payload (payload_unpacked, with only_payload:
// dir is the run's own workspace); or when the payload's agent zip, opened
// in dir, is not one the installer takes (agent_zip_acceptable). An agent
// zip taken is held, open, in agent. When the user interrupted unzip (see
// end_if_interrupted) the run ends there, as interrupted. Reports nothing.
int self_extract(const std::string& dir, bool only_payload, PayloadAgentZip& agent,
                 std::vector<AgentKey>& keys);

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
