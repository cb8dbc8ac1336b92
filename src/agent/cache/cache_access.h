// Whether the per-user agent cache can be trusted. The cache holds code that
// is run, so nobody but root and the user may be able to change which
// directory the cache path names or what is in it. The rule follows
// OpenSSH's strict modes:
//  - from ".corvid" down, every directory exists, is owned by the effective
//    user and is writable by neither group nor others; a symbolic link at
//    "/tmp/.corvid" is refused;
//  - above ".corvid" (the home directory and each of its ancestors up to
//    "/"), every directory is owned by root or the effective user and is
//    writable by neither group nor others unless it has the sticky bit;
//  - a symbolic link met on the way that stands in a directory others can
//    write must be owned by root or the user, and the path it leads to is
//    checked by the same rules, ancestors included.
#pragma once

#include <string>

enum class CacheTrust {
    Private,  // every entry keeps to the rule
    Missing,  // an entry does not exist (or cannot be looked at): nothing
              // below it can be used
    Foreign,  // an entry breaks the rule
};

struct CacheCheck {
    CacheTrust trust;
    // The first missing or offending entry, as an absolute path composed up
    // to it (links resolved before it); "" when Private.
    std::string entry;
};

// Walks the trust path from "/" to dir, which is cache_root() or a
// directory below it (dir is composed as cache_root() + names). Stops at the
// first entry that is missing or breaks the rule.
CacheCheck check_cache_path(const std::string& dir);

// check_cache_path of the agent cache directory, for the checks that come
// before anything exists: the offending entry, or "" when every entry that
// exists keeps to the rule.
std::string first_foreign_cache_dir();

// The message for an entry that breaks the rule.
std::string foreign_cache_message(const std::string& dir);
