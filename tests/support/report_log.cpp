/*
 * Keeps reported messages in one process-wide list, appended in call order.
 */
#include "support/report_log.h"


std::vector<std::string> reported;

void record(const std::string& message) {
    reported.push_back(message);
}
