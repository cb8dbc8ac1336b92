#include "agent/payload.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include "host/paths.h"
#include "host/shell.h"
#include "host/text_file.h"

std::string self_extract_command(const std::string& exe, const std::string& dir) {
    // unzip reads its archive argument as a wildcard pattern, and asks
    // questions (a full disk, say) on its standard input.
    return "unzip -qq " + quote_arg(exe) + " -d " + quote_arg(command_path(dir)) + " < /dev/null";
}


bool self_extract_succeeded(int status) {
    // Covers -1 (no shell) as well as death by a signal.
    if (status & 0x7f)
        return false;
    // unzip exits 1 for warnings only; 2 and up (and the shell's 126/127 for
    // a missing unzip) mean the payload is not all there.
    return WEXITSTATUS(status) < 2;
}

int self_extract(const std::string& dir) {
    // The running executable by a name that holds no character of its path:
    // nothing in it can be taken for a pattern.
    int status = run_shell(self_extract_command(own_proc_path("exe"), dir));
    return self_extract_succeeded(status) ? 0 : SELF_EXTRACT_FAILED;
}

std::string read_agent_url(const std::string& path, ReportFn report) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    std::string line;
    if (!read_first_line(path, line)) {
        report("Failed to open install agent URL file", true);
        return "";
    }
    return line;
}
