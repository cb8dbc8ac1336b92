/*
 * One small file ties the cached agent to a server response: compared before a download, removed
 * before the old agent goes, written once the new one is complete.
 */
#include "agent/cache/etag_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include "host/paths.h"
#include "host/text_file.h"

bool stored_etag_matches(const std::string& dir, const std::string& etag) {
    // Otherwise an empty first line would equal an empty etag and count as a match.
    if (etag.empty())
        return false;
    std::string path = dir + "/" + VALIDATE_FILE_NAME;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::string line;
    return read_first_line(path, line) && line == etag;
}

void store_etag(const std::string& dir, const std::string& etag) {
    if (dir.empty() || etag.empty())
        return;
    write_text_file(dir + "/" + VALIDATE_FILE_NAME, etag);
}

void forget_etag(const std::string& dir) {
    if (dir.empty())
        return;
    unlink((dir + "/" + VALIDATE_FILE_NAME).c_str());
}
