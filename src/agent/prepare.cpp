#include "agent/prepare.h"

#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/agent_cache.h"
#include "agent/cache_access.h"
#include "agent/download.h"
#include "host/closers.h"
#include "host/dirs.h"
#include "host/interrupt.h"
#include "host/paths.h"
#include "host/shell.h"

namespace {

const char* const INIT_FAILED = "Failed to initialize the install agent.";
const char* const UNZIP_FAILED = "Failed to unzip the install agent";

const std::string LOCK_FILE_NAME = ".lock";

// An exclusive advisory lock on the cache, held while it is being brought up
// to date; closing the descriptor releases it. The lock file is made only in
// a cache that check_cache_path finds private: not merely one that is not
// foreign, since a tree that appeared where the cache could not be made gets
// nothing created in it. Once private, nobody else can change that.
class CacheLock {
public:
    explicit CacheLock(const std::string& root) {
        if (check_cache_path(root).trust != CacheTrust::Private)
            return;  // no cache to guard: the steps below fail on their own
        fd_ = open((root + LOCK_FILE_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            return;
        int rc;
        while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        held_ = rc == 0;
    }
    ~CacheLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The first matching entry of dir in the order the directory lists them, as
// a path, or "".
std::string scan_for_agent_zip(const std::string& dir) {
    std::unique_ptr<DIR, DirClose> d(opendir(dir.c_str()));
    if (!d)
        return "";
    while (const dirent* entry = readdir(d.get())) {
        if (is_agent_zip_name(entry->d_name))
            return dir + PATH_SEP + entry->d_name;
    }
    return "";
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
    report(INIT_FAILED, true);
    return "";
}

// The start script of the cached agent, current after the download, or of
// the agent newly unpacked from download_zip; "" after a reported failure.
std::string take_cached_agent(const std::string& root, const std::string& download_zip,
                              ReportFn report) {
    const std::string cache_dir = root + AGENT_DIR_NAME;
    const bool current = !cached_agent_dir().empty();
    // Checked right before the cache is used: whatever was checked earlier
    // may have been swapped since, while the server was asked.
    const CacheCheck check = check_cache_path(current ? cache_dir : root);
    if (check.trust == CacheTrust::Foreign) {
        report(foreign_cache_message(check.entry), true);
        unlink(download_zip.c_str());
        return "";
    }
    if (check.trust == CacheTrust::Missing) {
        report(UNZIP_FAILED, true);
        return fail_unpack("", download_zip, report);
    }
    if (current)
        return agent_launcher_path(cache_dir);

    // The start script must only ever appear in a complete agent: unpack
    // beside the cache directory, then rename into place.
    const std::string fresh = make_unpack_dir(root);
    if (fresh.empty()) {
        report(UNZIP_FAILED, true);
        return fail_unpack("", download_zip, report);
    }
    if (!unzip_archive(download_zip, fresh, "unzip", report))
        return fail_unpack(fresh, download_zip, report);
    if (rename(fresh.c_str(), cache_dir.c_str()) != 0) {
        report(UNZIP_FAILED, true);
        return fail_unpack(fresh, download_zip, report);
    }
    return agent_launcher_path(cache_dir);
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
            report(UNZIP_FAILED, true);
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
    report(UNZIP_FAILED, true);
    return false;
}

std::string prepare_install_agent(std::string install_dir, std::string agent_url, ReportFn report,
                                  const PayloadAgentZip& payload_agent,
                                  const std::vector<AgentKey>& keys) {
    std::string agent_zip = agent_zip_path(install_dir);
    if (!exists(agent_zip)) {
        agent_zip = scan_for_agent_zip(directory_part(agent_zip));
    }

    if (!agent_zip.empty()) {
        // Both lie in install_dir: the same name is the same file, and the
        // payload's, checked through the descriptor unzip is now handed.
        const bool checked = payload_agent.fd() >= 0 &&
                             agent_zip.substr(agent_zip.rfind('/') + 1) == payload_agent.name();
        if (checked ? unzip_opened_archive(payload_agent.fd(), install_dir, "unzip", report)
                    : unzip_archive(agent_zip, install_dir, "unzip", report))
            return agent_launcher_path(install_dir);
        report(INIT_FAILED, true);
        return "";
    }

    const std::string root = cache_root();
    const std::string cache_dir = root + AGENT_DIR_NAME;
    // Checked before anything is created in the cache, and again after, so
    // that what now exists is checked too.
    std::string foreign = first_foreign_cache_dir();
    if (foreign.empty()) {
        make_dirs(cache_dir, 0700);
        foreign = first_foreign_cache_dir();
    }
    if (!foreign.empty()) {
        report(foreign_cache_message(foreign), true);
        return "";
    }

    // One run at a time brings the cache up to date; a run that waited then
    // finds it current. The agent itself runs without the lock. Leftovers are
    // swept only under it: without, they may be another run's unpacking.
    const CacheLock lock(root);
    if (lock.held())
        sweep_agent_leftovers(root);

    const std::string download_zip = install_dir + PATH_SEP + AGENT_ZIP_NAME;
    if (!download_install_agent(download_zip, agent_url, report, keys))
        return "";
    return take_cached_agent(root, download_zip, report);
}
