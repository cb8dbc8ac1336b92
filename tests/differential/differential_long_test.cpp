// The differential test's long run (`make test-differential`): DIFF_COUNT
// mutated installer files (2000 when unset) of seed DIFF_SEED ("long" when
// unset), in four shards that `ctest -j` runs side by side. Not part of
// `make test`.
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>

#include "differential/differential.h"

namespace {

constexpr int SHARDS = 4;

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

}  // namespace

class DifferentialLong : public ::testing::TestWithParam<int> {};

TEST_P(DifferentialLong, ExamineInstallerAndTheRunsAgree) {
    const std::string seed = env_or("DIFF_SEED", "long");
    const uint64_t count = std::strtoull(env_or("DIFF_COUNT", "2000").c_str(), nullptr, 10);
    const uint64_t shard = static_cast<uint64_t>(GetParam());
    const uint64_t first = count * shard / SHARDS;
    const uint64_t end = count * (shard + 1) / SHARDS;
    std::cout << "differential: seed " << seed << ", files " << first << " to " << end << " of " << count
              << std::endl;
    DifferentialRig rig;
    // Made a few hundred at a time: the files of one batch at most on disk.
    std::vector<Disagreement> found;
    for (uint64_t at = first; at < end; at += 250) {
        const uint64_t n = std::min<uint64_t>(250, end - at);
        const std::vector<FileCase> files = rig.generate(seed, at, n);
        ASSERT_EQ(files.size(), n);
        const std::vector<Disagreement> here = rig.check(files);
        found.insert(found.end(), here.begin(), here.end());
    }
    EXPECT_TRUE(found.empty()) << summary(found);
}

INSTANTIATE_TEST_SUITE_P(Shard, DifferentialLong, ::testing::Range(0, SHARDS));
