// Whether the per-user agent cache is private to the current user. The cache
// holds code that is run, so a directory that someone else owns or can write
// to must not be used.
#pragma once

#include <string>
#include <vector>

// The directories of the cache from the first one below the home base
// (".corvid") down to the agent cache directory, in that order, as they are
// composed from cache_root().
std::vector<std::string> cache_directories();

// The first existing cache directory that is not owned by the effective user
// or is writable by group or others (links followed), or, for a cache below
// "/tmp", a "/tmp/.corvid" that is a symbolic link. Returned as an absolute
// path without a trailing "/"; "" when every existing directory is private.
std::string first_foreign_cache_dir();

// The message for a cache directory that is not private.
std::string foreign_cache_message(const std::string& dir);
