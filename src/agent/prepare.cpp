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

#include "agent/cache_access.h"
#include "agent/download.h"
#include "host/dirs.h"
#include "host/paths.h"
#include "host/shell.h"

namespace {

const std::string AGENT_ZIP_PREFIX = "InstallAgent_";
const std::string AGENT_ZIP_SUFFIX = ".zip";
const char* const INIT_FAILED = "Failed to initialize the install agent.";

const std::string LOCK_FILE_NAME = ".lock";

// Fresh agents are unpacked beside the agent cache directory under this
// prefix and renamed into place only once complete. (A function: the name it
// builds on is a constant of another file.)
std::string unpack_dir_prefix() {
    return AGENT_DIR_NAME + ".new-";
}

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

// An exclusive advisory lock on the cache, held while it is being brought up
// to date; closing the descriptor releases it.
class CacheLock {
public:
    explicit CacheLock(const std::string& root) {
        fd_ = open((root + LOCK_FILE_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0)
            return;  // no cache to guard: the steps below fail on their own
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~CacheLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

private:
    int fd_ = -1;
};

// Removes unpack directories that a killed run left behind.
void remove_stale_unpack_dirs(const std::string& root) {
    std::unique_ptr<DIR, DirClose> d(opendir(root.c_str()));
    if (!d)
        return;
    const std::string prefix = unpack_dir_prefix();
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(d.get())) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0)
            stale.push_back(root + name);
    }
    d.reset();
    for (const std::string& dir : stale)
        remove_tree(dir);
}

// A new, private, empty directory beside the agent cache directory, or "".
std::string make_unpack_dir(const std::string& root) {
    std::string name = root + unpack_dir_prefix() + "XXXXXX";
    if (!mkdtemp(name.data()))
        return "";
    return name;
}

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

}  // namespace

bool is_agent_zip_name(const std::string& name) {
    return name.size() >= AGENT_ZIP_PREFIX.size() + AGENT_ZIP_SUFFIX.size() &&
           name.compare(0, AGENT_ZIP_PREFIX.size(), AGENT_ZIP_PREFIX) == 0 &&
           name.compare(name.size() - AGENT_ZIP_SUFFIX.size(), AGENT_ZIP_SUFFIX.size(),
                        AGENT_ZIP_SUFFIX) == 0;
}

bool unzip_archive(const std::string& zip, const std::string& dir, const std::string& program,
                   ReportFn report) {
    if (!exists(zip))
        return false;
    int status;
    try {
        status = run_shell(quote_arg(program) + " -qq -o " + quote_arg(zip) + " -d " +
                           quote_arg(dir));
    } catch (const std::exception&) {
        return false;
    }
    if (status == 0)
        return true;
    report("Failed to unzip the install agent", true);
    return false;
}

std::string prepare_install_agent(std::string install_dir, std::string agent_url,
                                  ReportFn report) {
    std::string agent_zip = agent_zip_path(install_dir);
    if (!exists(agent_zip)) {
        agent_zip = scan_for_agent_zip(directory_part(agent_zip));
    }

    if (!agent_zip.empty()) {
        if (unzip_archive(agent_zip, install_dir, "unzip", report))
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
    // finds it current. The agent itself runs without the lock.
    CacheLock lock(root);
    remove_stale_unpack_dirs(root);

    const std::string download_zip = install_dir + PATH_SEP + AGENT_ZIP_NAME;
    if (!download_install_agent(download_zip, agent_url, report))
        return "";

    const std::string cached = cached_agent_dir();
    if (!cached.empty())
        return agent_launcher_path(cached);

    // The start script must only ever appear in a complete agent: unpack
    // beside the cache directory, then rename into place.
    const std::string fresh = make_unpack_dir(root);
    bool unpacked = false;
    if (fresh.empty())
        report("Failed to unzip the install agent", true);
    else
        unpacked = unzip_archive(download_zip, fresh, "unzip", report) &&
                   rename(fresh.c_str(), cache_dir.c_str()) == 0;
    if (unpacked)
        return agent_launcher_path(cache_dir);
    // Neither a partial agent nor a zip that does not unpack may stay for a
    // later run to take.
    if (!fresh.empty())
        remove_tree(fresh);
    remove_tree(cache_dir);
    unlink(download_zip.c_str());
    report(INIT_FAILED, true);
    return "";
}
