// The agent cache directory's neighbours: fresh agents are unpacked beside
// it and renamed into place; an old agent is moved aside before it is
// removed. Each has a name of its own run, so a leftover never stands in the
// way of a later update.
#pragma once

#include <string>

// A new, private (0700), empty directory "installagent.new-XXXXXX" in root,
// or "".
std::string make_unpack_dir(const std::string& root);

// Moves root + "installagent" aside to "installagent.old-XXXXXX" (a rename
// works whatever the directory holds) and removes it. Nothing happens when
// there is no agent cache directory. Should the move fail, the directory is
// removed in place.
void retire_agent_dir(const std::string& root);

// Removes every "installagent.new-*" and "installagent.old-*" in root, the
// leftovers of runs that were killed or could not finish a removal. Only
// for a caller holding the cache lock: otherwise a leftover may be another
// run's agent being unpacked.
void sweep_agent_leftovers(const std::string& root);
