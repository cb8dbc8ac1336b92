// Fixed names of the installer and the paths derived from them. Apart from
// reading /proc/self/exe, HOME and one stat, everything here is string work:
// nothing is created, nothing is reported, nothing fails.
#pragma once

#include <string>
#include <vector>

extern const std::string PATH_SEP;            // "/"
extern const std::string RELEASE_TAG;         // "V2044k"
extern const std::string PLATFORM_TAG;        // "tux64"
extern const std::string AGENT_ZIP_NAME;      // "InstallAgent.zip"
extern const std::string AGENT_DIR_NAME;      // "installagent"
extern const std::string CACHE_SUBDIR;        // ".corvid/app_installer_cache/V2044k/tux64/"
extern const std::string VALIDATE_FILE_NAME;  // ".validatestring"
extern const std::string ETAG_HEADER_PREFIX;  // "ETag: "

// text cut at every separator into the pieces between, empty ones
// included: "a//b/" at "/" gives "a", "", "b", ""; "" gives one empty piece.
std::vector<std::string> split_at(const std::string& text, char separator);

// path without its last slash or backslash and all that follows; path whole
// when it holds neither.
std::string directory_part(const std::string& path);

// "/proc/<pid>/" + entry for this process: a name another process (unzip)
// can open to reach what this one has, free of any character of the
// original path ("exe": the running executable; "fd/<n>": an open file).
std::string own_proc_path(const std::string& entry);

// Absolute path of the running executable (target of /proc/self/exe), or ""
// when it cannot be read or does not fit in 1023 bytes.
std::string executable_path();

// executable_path() without its last slash or backslash and what follows;
// the whole path when it holds neither; "" when the path is unknown.
std::string executable_dir();

// The per-user cache: HOME (or "/tmp" when HOME is unset or empty), a
// separator unless HOME already ends in one, then CACHE_SUBDIR. Always ends
// in PATH_SEP.
std::string cache_root();

// cache_root() + AGENT_DIR_NAME + PATH_SEP while the start script "install"
// exists in it (stat, following links); "" otherwise.
std::string cached_agent_dir();

// dir + PATH_SEP (unless dir is empty or already ends in one) + "install".
std::string agent_launcher_path(const std::string& dir);

// dir + PATH_SEP (unless dir already ends in "/") + AGENT_ZIP_NAME; the empty
// dir yields "/InstallAgent.zip".
std::string agent_zip_path(const std::string& dir);
