#include "agent/prepare.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/cache/agent_dirs.h"
#include "agent/cache/cache_access.h"
#include "agent/cache/cache_lock.h"
#include "agent/cached_agent.h"
#include "format/payload_rules.h"
#include "host/closers.h"
#include "host/dirs.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "host/shell.h"

namespace {

const char* const INIT_FAILED = "Failed to initialize the install agent.";
const char* const UNZIP_FAILED = "Failed to unzip the install agent";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The names dir lists, in its order; none when it cannot be listed.
std::vector<std::string> listed_names(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
    while (const dirent* entry = d ? readdir(d.get()) : nullptr)
        names.push_back(entry->d_name);
    return names;
}

// The agent zip in install_dir the installer takes (choose_agent_zip), as a
// path, or "": the fixed name looked up by itself, so that a directory that
// cannot be listed still yields it; else among the names the directory
// lists, in its order, where a fixed name that is listed but not there (a
// link to nothing) is not taken.
std::string find_agent_zip(const std::string& install_dir) {
    const std::string fixed = agent_zip_path(install_dir);
    if (exists(fixed))
        return fixed;
    const std::string dir = directory_part(fixed);
    std::vector<std::string> names = listed_names(dir);
    names.erase(std::remove(names.begin(), names.end(), AGENT_ZIP_NAME), names.end());
    const long chosen = choose_agent_zip(names);
    return chosen < 0 ? "" : dir + PATH_SEP + names[static_cast<size_t>(chosen)];
}

// "<program> -qq -o <zip> -d <dir>", each word quoted. Standard input from
// /dev/null: a full disk or an existing file never makes the silent
// installer wait for an answer.
std::string unzip_command(const std::string& program, const std::string& zip,
                          const std::string& dir) {
    return quote_arg(program) + " -qq -o " + quote_arg(command_path(zip)) + " -d " +
           quote_arg(command_path(dir)) + " < /dev/null";
}

// Fails the preparation after the cache could not be used: neither a
// partial agent nor a zip that does not unpack may stay for a later run.
std::string fail_unpack(const std::string& fresh, const std::string& download_zip,
                        ReportFn report) {
    if (!fresh.empty())
        remove_tree(fresh);
    unlink(download_zip.c_str());
    report(INIT_FAILED);
    return "";
}

// Checked right before the cache is used: whatever was checked earlier
// may have been swapped since, while the server was asked. False after a
// reported failure, the downloaded zip removed.
bool cache_still_private(const std::string& dir, const std::string& download_zip, ReportFn report) {
    const CacheCheck check = check_cache_path(dir);
    if (check.trust == CacheTrust::Foreign) {
        report(foreign_cache_message(check.entry));
        unlink(download_zip.c_str());
        return false;
    }
    if (check.trust == CacheTrust::Missing) {
        report(UNZIP_FAILED);
        fail_unpack("", download_zip, report);
        return false;
    }
    return true;
}

// The start script of the cached agent, found current after the download;
// "" after a reported failure.
std::string take_cached_agent(const std::string& root, const std::string& download_zip,
                              ReportFn report) {
    const std::string cache_dir = root + AGENT_DIR_NAME;
    if (!cache_still_private(cache_dir, download_zip, report))
        return "";
    return agent_launcher_path(cache_dir);
}

// The start script of the agent newly downloaded to download_zip, unpacked
// beside the agent cache directory and renamed into place: the start script
// must only ever appear in a complete agent. "" after a reported failure.
std::string install_new_agent(const std::string& root, const std::string& download_zip,
                              ReportFn report) {
    if (!cache_still_private(root, download_zip, report))
        return "";
    const std::string cache_dir = root + AGENT_DIR_NAME;
    const std::string fresh = make_unpack_dir(root);
    if (fresh.empty()) {
        report(UNZIP_FAILED);
        return fail_unpack("", download_zip, report);
    }
    if (!unzip_archive(download_zip, fresh, "unzip", report))
        return fail_unpack(fresh, download_zip, report);
    if (rename(fresh.c_str(), cache_dir.c_str()) != 0) {
        report(UNZIP_FAILED);
        return fail_unpack(fresh, download_zip, report);
    }
    return agent_launcher_path(cache_dir);
}

// The agent zip found in install_dir unpacked there; when it is the one
// the payload carried (by name: both lie in install_dir, so the same name
// is the same file), through the descriptor it was checked by. The start
// script's path, or "" after a reported failure.
std::string unpack_local_agent(const std::string& install_dir, const std::string& agent_zip,
                               const PayloadAgentZip& payload_agent, ReportFn report) {
    const bool checked = payload_agent.fd() >= 0 &&
                         agent_zip.substr(agent_zip.rfind('/') + 1) == payload_agent.name();
    if (checked ? unzip_opened_archive(payload_agent.fd(), install_dir, "unzip", report)
                : unzip_archive(agent_zip, install_dir, "unzip", report))
        return agent_launcher_path(install_dir);
    report(INIT_FAILED);
    return "";
}

// The cache and its agent directory made, checked private before anything
// is created in it and again after, so that what now exists is checked
// too. False after a reported failure.
bool make_private_cache(const std::string& root, ReportFn report) {
    std::string foreign = first_foreign_cache_dir();
    if (foreign.empty()) {
        make_dirs(root + AGENT_DIR_NAME, 0700);
        foreign = first_foreign_cache_dir();
    }
    if (foreign.empty())
        return true;
    report(foreign_cache_message(foreign));
    return false;
}

}  // namespace

bool unzip_archive(const std::string& zip, const std::string& dir, const std::string& program,
                   ReportFn report) {
    // unzip takes its archive argument as a wildcard pattern: it is handed
    // the file this process opened by its exact name instead.
    const FileDescriptor archive(open(zip.c_str(), O_RDONLY | O_CLOEXEC));
    if (archive.fd < 0) {
        // A zip that is there but cannot be read fails as unzip would have.
        if (exists(zip))
            report(UNZIP_FAILED);
        return false;
    }
    return unzip_opened_archive(archive.fd, dir, program, report);
}

bool unzip_opened_archive(int fd, const std::string& dir, const std::string& program, ReportFn report) {
    int status;
    try {
        const std::string opened = own_proc_path("fd/" + std::to_string(fd));
        status = run_shell(unzip_command(program, opened, dir));
    } catch (const std::exception&) {
        return false;
    }
    // A Ctrl-C at the terminal reaches unzip too: the run is interrupted,
    // not the zip damaged.
    end_if_interrupted(status);
    if (status == 0)
        return true;
    report(UNZIP_FAILED);
    return false;
}

std::string prepare_install_agent(std::string install_dir, std::string agent_url, ReportFn report,
                                  const PayloadAgentZip& payload_agent,
                                  const std::vector<AgentKey>& keys) {
    const std::string agent_zip = find_agent_zip(install_dir);
    if (!agent_zip.empty())
        return unpack_local_agent(install_dir, agent_zip, payload_agent, report);

    const std::string root = cache_root();
    if (!make_private_cache(root, report))
        return "";
    // One run at a time brings the cache up to date; a run that waited then
    // finds it current. The agent itself runs without the lock. Leftovers are
    // swept only under it: without, they may be another run's unpacking.
    const CacheLock lock(root);
    if (lock.held())
        sweep_agent_leftovers(root);

    const std::string download_zip = install_dir + PATH_SEP + AGENT_ZIP_NAME;
    if (!download_install_agent(download_zip, agent_url, report, keys))
        return "";
    if (!cached_agent_dir().empty())
        return take_cached_agent(root, download_zip, report);
    return install_new_agent(root, download_zip, report);
}
