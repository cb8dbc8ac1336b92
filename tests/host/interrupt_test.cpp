/*
 * Checks, from a table of raw wait statuses, that interrupt_in_status gives back the signal when
 * SIGINT or SIGQUIT ended the command, and 0 otherwise.
 */
#include "host/interrupt.h"

#include <csignal>
#include <gtest/gtest.h>

TEST(Interrupt, StatusOfACommandTheUserInterrupted) {
    const struct {
        const char* what;
        // Encoded as waitpid does on Linux: signal in the low seven bits, 0x80 for a core dump,
        // exit code in the next byte, so 130 << 8 is exit code 128 + 2.
        int status;
        int sig;
    } cases[] = {
        {"died of SIGINT", SIGINT, SIGINT},
        {"died of SIGQUIT", SIGQUIT, SIGQUIT},
        {"died of SIGQUIT with a core", SIGQUIT | 0x80, SIGQUIT},
        {"exited 130 (a shell whose child died of SIGINT)", 130 << 8, SIGINT},
        {"exited 131 (a shell whose child died of SIGQUIT)", 131 << 8, SIGQUIT},
        {"exited 80 (Info-ZIP's unzip after SIGINT)", 80 << 8, SIGINT},
        {"exited 0", 0, 0},
        {"exited 1 (warnings)", 1 << 8, 0},
        {"exited 2", 2 << 8, 0},
        {"exited 129", 129 << 8, 0},
        {"exited 143", 143 << 8, 0},
        {"died of SIGKILL", SIGKILL, 0},
        {"died of SIGTERM", SIGTERM, 0},
        {"no shell", -1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(interrupt_in_status(c.status), c.sig) << c.what;
}
