// Whether the cached install agent is the one the server serves: the ETag
// line of the response that brought it, kept in the validation file of the
// cache root.
#pragma once

#include <string>

// Whether the first line of dir + "/" + VALIDATE_FILE_NAME equals etag
// exactly. An empty etag, a missing or unreadable file give false.
bool stored_etag_matches(const std::string& dir, const std::string& etag);

// Writes etag, with no terminator, to dir + "/" + VALIDATE_FILE_NAME, never
// through a symbolic link of that name (write_text_file). Does nothing when
// either is empty; failures are silent.
void store_etag(const std::string& dir, const std::string& etag);

// Removes dir + "/" + VALIDATE_FILE_NAME (a symbolic link of that name
// itself, never what it points to). Does nothing when dir is empty;
// failures are silent.
void forget_etag(const std::string& dir);
