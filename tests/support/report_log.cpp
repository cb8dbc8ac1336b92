#include "support/report_log.h"

#include <gtest/gtest.h>

std::vector<std::string> reported;

void record(const std::string& message, bool is_error) {
    EXPECT_TRUE(is_error) << message;
    reported.push_back(message);
}
