#include "host/shell.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/temp_dir.h"

namespace {

// Runs `sh script WORD` where WORD is the quoted text, and returns what the
// script printed: the argument count, a NUL, then the first argument.
std::string through_sh(const TempDir& dir, const std::string& text) {
    std::string command = "sh " + quote_arg(dir / "args.sh") + " " + quote_arg(text);
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

TEST(QuoteArg, ShellHandsBackExactlyOneIdenticalArgument) {
    TempDir dir;
    write_file(dir / "args.sh", "printf '%s\\0%s' \"$#\" \"$1\"\n");
    const std::string cases[] = {
        "plain",  "two words", "tab\there", "new\nline", "double\"quote", "single'quote",
        "''",     "$HOME",     "`id`",      "$(id)",     "a;b",           "*",
        "a\\b",   "",          " lead and trail ", "!#&|<>(){}~ ?[x]",   std::string(5000, '\''),
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(through_sh(dir, text), std::string("1") + '\0' + text) << text;
        // Every text is quoted, whether or not the shell would need it.
        if (text.find('\'') == std::string::npos) {
            EXPECT_EQ(quote_arg(text), "'" + text + "'") << text;
        }
    }
    // The one escape: a quote closes the run, comes escaped, and a new run opens.
    EXPECT_EQ(quote_arg("it's"), "'it'\\''s'");
}

TEST(RunShell, ReturnsTheWaitStatus) {
    int status = run_shell("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    status = run_shell("kill -TERM $$");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}
