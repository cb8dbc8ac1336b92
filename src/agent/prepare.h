// Choosing, unpacking and caching the install agent.
#pragma once

#include <string>
#include <vector>

#include "agent/payload.h"
#include "host/report.h"

// Returns the path of the start script of a ready install agent, or "" after
// a reported failure. An agent zip in install_dir ("InstallAgent.zip", else
// the first "InstallAgent_*.zip" the directory lists) is unpacked there;
// otherwise the per-user cache is checked to be private, created, locked
// (flock on ".lock" in the cache root, held only while preparing, and made
// only when check_cache_path finds the root private), swept of leftovers
// while the lock is held, brought up to date by download_install_agent, and
// a newly downloaded zip unpacked beside the agent cache directory and
// renamed into place, so that a start script only ever exists in a complete
// agent. A new zip that fails to unpack leaves neither it nor a partial
// agent behind. When the agent zip taken from install_dir is the one
// payload_agent holds (by name), unzip is handed its descriptor, through
// which it was checked. keys, those the installer file carries, go to the
// download (the cached or downloaded agent must be signed with one of
// them); an agent zip in install_dir needs no signature: it came with the
// file.
std::string prepare_install_agent(std::string install_dir, std::string agent_url, ReportFn report,
                                  const PayloadAgentZip& payload_agent = PayloadAgentZip(),
                                  const std::vector<AgentKey>& keys = {});

// Opens zip, then runs "<program> -qq -o <zip> -d <dir> < /dev/null" (each
// word quoted, the paths through command_path) with the zip named as
// own_proc_path("fd/<n>"), so that unzip reads exactly that file whatever
// characters its name holds.
// True when the status is 0. False without a message when zip does not
// exist or the command could not be handed to the shell; false after
// reporting "Failed to unzip the install agent" when it cannot be opened or
// for any other status.
bool unzip_archive(const std::string& zip, const std::string& dir, const std::string& program,
                   ReportFn report);

// The same for a zip already open as fd: no check that it exists.
bool unzip_opened_archive(int fd, const std::string& dir, const std::string& program, ReportFn report);
