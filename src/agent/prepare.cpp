#include "agent/prepare.h"

#include <dirent.h>
#include <exception>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/cache_access.h"
#include "agent/download.h"
#include "host/dirs.h"
#include "host/paths.h"
#include "host/shell.h"

namespace {

const std::string AGENT_ZIP_PREFIX = "InstallAgent_";
const std::string AGENT_ZIP_SUFFIX = ".zip";
const char* const INIT_FAILED = "Failed to initialize the install agent.";

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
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

    const std::string cache_dir = cache_root() + AGENT_DIR_NAME;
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

    const std::string download_zip = install_dir + PATH_SEP + AGENT_ZIP_NAME;
    if (!download_install_agent(download_zip, agent_url, report))
        return "";

    const std::string cached = cached_agent_dir();
    if (!cached.empty())
        return agent_launcher_path(cached);

    if (unzip_archive(download_zip, cache_dir, "unzip", report))
        return agent_launcher_path(cache_dir);
    // A partly unpacked agent must never pass for the current one, and a zip
    // that does not unpack must not be found by a later run as a local zip.
    remove_tree(cache_dir);
    unlink(download_zip.c_str());
    report(INIT_FAILED, true);
    return "";
}
