#include "agent/key_record.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/closers.h"
#include "host/text_file.h"

const std::string KEY_RECORD_FILE_NAME = ".agentkey";

namespace {

// key_id_text is at most this long; a record any longer is not one.
constexpr size_t MAX_RECORD_SIZE = 2 * KEY_ID_SIZE;

std::string record_path(const std::string& dir) {
    return dir + "/" + KEY_RECORD_FILE_NAME;
}

// The record's bytes, when it is a regular file of at most MAX_RECORD_SIZE
// bytes opened without following a link (nor waiting on a FIFO).
bool read_record(const std::string& path, std::string& text) {
    const FileDescriptor f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > MAX_RECORD_SIZE)
        return false;
    char buffer[MAX_RECORD_SIZE + 1];
    ssize_t n;
    while ((n = read(f.fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (n < 0 || static_cast<size_t>(n) > MAX_RECORD_SIZE)
        return false;
    text.assign(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace

void store_key_record(const std::string& dir, const std::string& id) {
    if (dir.empty())
        return;
    write_text_file(record_path(dir), key_id_text(id));
}

void forget_key_record(const std::string& dir) {
    if (dir.empty())
        return;
    unlink(record_path(dir).c_str());
}

bool key_record_vouches(const std::string& dir, const std::vector<AgentKey>& keys) {
    std::string text;
    std::string id;
    return !dir.empty() && read_record(record_path(dir), text) && parse_key_id_text(text, id) &&
           find_agent_key(keys, id) != nullptr;
}
