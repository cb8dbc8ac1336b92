// One installer file, its user's home and what the test agent recorded: the
// shared fixture of the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "support/installer.h"
#include "support/process.h"
#include "support/temp_dir.h"

struct Installation {
    TempDir work;   // the installer file, its bundle and the agent's records
    TempDir home;   // HOME of the run
    std::string bundle = work / "bundle.zip";
    std::string bin = work / "bin";  // the installer file's own directory
    std::string installer = bin + "/setup";
    std::string record = work / "record";

    Installation();

    // Builds the installer file from bundle, the URL, an optional agent and
    // the public key files the agent must be signed with (none: unkeyed).
    void build(const std::string& agent_url, const std::string& agent_zip = "",
               const std::vector<std::string>& agent_keys = {});

    // Runs the installer file (or argv0 when given) with args in the
    // environment of add_installer_env.
    ProcessResult run(const std::vector<std::string>& args, ProcessOptions opts = {},
                      const std::string& argv0 = "") const;

    // The same, started in the background in its own process group; stdout
    // and stderr go to files in work. Returns the pid.
    int spawn(const std::vector<std::string>& args, ProcessOptions opts = {},
              const std::string& argv0 = "") const;

    std::string cache_root() const;  // below home
    std::string agent_marker() const;  // what the agent that ran wrote, or ""
    // Removes what an agent that ran recorded, before the next run.
    void clear_record() const;
};

class HttpsServer;

// Puts a test agent leaving "downloaded" on server as agent_name, builds
// inst's file with that URL and runs it once, so that agent is cached.
// Returns the options of that run (the URL override set), for later runs.
ProcessOptions run_with_cached_agent(const HttpsServer& server, const std::string& agent_name,
                                     Installation& inst);

// The environment of an installer run, and nothing else: PATH, HOME (inst's
// home), AGENT_RECORD (inst's record) and SSL_CERT_FILE (the test CA), each
// unless opts already sets it.
void add_installer_env(ProcessOptions& opts, const Installation& inst);

// An agent URL nobody answers (port 9 on loopback refuses connections), for
// installer files whose agent comes from the payload or whose download is
// meant to fail.
extern const std::string UNREACHABLE_URL;

// The last lines of a run whose payload could not be unpacked.
extern const std::vector<std::string> PAYLOAD_FAILED;

// The last lines of a run whose agent zip did not unpack, or whose cache
// could not be used when the agent was taken.
extern const std::vector<std::string> FAILED_AGENT;

// The names in cache_root that start with "installagent." (unpack
// directories and agents moved aside), sorted.
std::vector<std::string> agent_leftovers(const std::string& cache_root);

// The workspaces that exist now.
std::set<std::string> workspaces();

// The workspaces that exist now and were not in before.
std::set<std::string> new_workspaces(const std::set<std::string>& before);

// The last n lines of err.
std::vector<std::string> last_lines(const std::string& err, size_t n);

// Whether run r of inst, started when the workspaces were before, was
// refused as a file the installer does not take whole, before anything
// ran: exit status 255, nothing on standard output, the damaged-file lines
// (PAYLOAD_FAILED) last on standard error, no agent ran (nothing recorded
// since clear_record) and no new workspace left; with server, no request
// sent to it either. Says what did not hold.
::testing::AssertionResult refused_before_anything_ran(const ProcessResult& r, const Installation& inst,
                                                      const std::set<std::string>& before,
                                                      const HttpsServer* server = nullptr);
