/*
 * Derives the installer's paths by joining a few constants to a base directory. The joining
 * functions look at the end of the base first and add a separator only where none stands, so
 * callers may pass a directory in either form. cache_root sets the base for the cache,
 * cached_agent_dir extends it and then asks agent_launcher_path which file to probe for. HOME is
 * read afresh on each call, so a change of environment shows in the next result.
 */
#include "host/paths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

const std::string PATH_SEP = "/";
const std::string RELEASE_TAG = "V2044k";
const std::string PLATFORM_TAG = "tux64";
const std::string AGENT_ZIP_NAME = "InstallAgent.zip";
const std::string AGENT_DIR_NAME = "installagent";
// Joined at run time before main, in order of definition: PATH_SEP, RELEASE_TAG and PLATFORM_TAG
// must stay above this line, or it would read strings not yet constructed.
const std::string CACHE_SUBDIR = ".corvid" + PATH_SEP + "app_installer_cache" + PATH_SEP +
                                 RELEASE_TAG + PATH_SEP + PLATFORM_TAG + PATH_SEP;
const std::string VALIDATE_FILE_NAME = ".validatestring";
const std::string ETAG_HEADER_PREFIX = "ETag: ";

namespace {

bool ends_with_sep(const std::string& s) {
    return !s.empty() && s.back() == PATH_SEP[0];
}

}  // namespace

std::vector<std::string> split_at(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        // After a trailing separator start equals text.size(); find then gives npos and substr an
        // empty string, which becomes the last piece.
        start = end + 1;
    }
}

std::string own_proc_path(const std::string& entry) {
    return "/proc/" + std::to_string(getpid()) + "/" + entry;
}

std::string executable_path() {
    char buf[1024] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // A target that fills the whole limit may have been cut short; a cut path
    // would name some other file, so it counts as unknown.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf - 1))
        return "";
    // readlink adds no terminating NUL, so the length comes from n.
    return std::string(buf, static_cast<size_t>(n));
}

std::string directory_part(const std::string& path) {
    // "/opt/x/install" gives "/opt/x", but "/install" gives "", not "/", because the separator
    // found is itself cut off.
    size_t i = path.find_last_of("/\\");
    if (i == std::string::npos)
        return path;
    return path.substr(0, i);
}

std::string executable_dir() {
    return directory_part(executable_path());
}

std::string cache_root() {
    const char* home = std::getenv("HOME");
    std::string base = (home && *home) ? home : "/tmp";
    // "/" stays "/"; any other home gets the separator, "." included, so the
    // cache always lies inside the home directory.
    if (!ends_with_sep(base))
        base += PATH_SEP;
    return base + CACHE_SUBDIR;
}

std::string cached_agent_dir() {
    std::string d = cache_root() + AGENT_DIR_NAME + PATH_SEP;
    struct stat st;
    if (stat(agent_launcher_path(d).c_str(), &st) != 0)
        return "";
    return d;
}

std::string agent_launcher_path(const std::string& dir) {
    std::string p = dir;
    if (!p.empty() && !ends_with_sep(p))
        p += PATH_SEP;
    return p + "install";
}

std::string agent_zip_path(const std::string& dir) {
    std::string p = dir;
    if (!ends_with_sep(p))
        p += PATH_SEP;
    return p + AGENT_ZIP_NAME;
}
