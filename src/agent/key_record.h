// Which key vouched for the cached install agent: the id of the key whose
// signature verified it, recorded beside its validation line when it was
// downloaded for an installer file that carries keys. It goes with the
// agent it vouches for, whichever run replaces that agent.
#pragma once

#include <string>
#include <vector>

#include "agent/agent_keys.h"

extern const std::string KEY_RECORD_FILE_NAME;  // ".agentkey"

// Writes key_id_text(id), with no terminator, to dir + "/" +
// KEY_RECORD_FILE_NAME, never through a symbolic link of that name
// (write_text_file). Does nothing when dir is empty; failures are silent: a
// missing record costs a download, nothing else.
void store_key_record(const std::string& dir, const std::string& id);

// Removes dir + "/" + KEY_RECORD_FILE_NAME (a symbolic link of that name
// itself, never what it points to). Does nothing when dir is empty;
// failures are silent.
void forget_key_record(const std::string& dir);

// Whether the record in dir is a regular file (not reached through a link)
// holding exactly the key_id_text of one of keys. A missing or unreadable
// record, or anything else in it, gives false.
bool key_record_vouches(const std::string& dir, const std::vector<AgentKey>& keys);
