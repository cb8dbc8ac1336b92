/*
 * Writes a shell script named unzip and puts its directory first on the search path, so a call by
 * name runs it; the recording variant leaves a line per call to count.
 */
#include "support/standin_unzip.h"

#include <algorithm>

#include "support/process.h"
#include "support/temp_dir.h"

// The added spaces let -o match as a whole word in any position.
const std::string STANDIN_UNZIP_PROLOGUE =
    "case \" $* \" in *' -o '*) call=agent;; *) call=payload;; esac\n"
    "dest=; prev=; for a; do [ \"$prev\" = -d ] && dest=$a; prev=$a; done\n";

std::string standin_unzip(const std::string& dir, const std::string& body) {
    sh("mkdir -p '" + dir + "'");
    write_file(dir + "/unzip", "#!/bin/sh\n" + STANDIN_UNZIP_PROLOGUE + body);
    sh("chmod 755 '" + dir + "/unzip'");
    return dir + ":" + DEFAULT_PATH;
}

std::string recording_unzip(const std::string& dir, const std::string& real) {
    return standin_unzip(dir, "echo \"$*\" >> \"$UNZIP_RAN\"\nexec " + real + " \"$@\"\n");
}

int unzip_calls(const std::string& ran) {
    if (!file_exists(ran))
        return 0;
    const std::string lines = read_file(ran);
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
}
