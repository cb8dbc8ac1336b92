// The differential test of `make test`: honest installer files and a fixed
// sample of mutated ones, each examined by examine-installer and run by the
// installer under both unzips, as root and as an ordinary user; and the
// harness itself, which must flag a disagreement wherever one is planted.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "differential/differential.h"
#include "support/process.h"
#include "support/standin_unzip.h"
#include "support/temp_dir.h"

namespace {

// The sample: four shards of 30 files of one seed, so that `ctest -j2`
// spreads them. Every kind of mutation comes about four times.
const std::string SAMPLE_SEED = "sample";
// Shard n takes the 30 files from n * 30 on, so shards 0 to 3 start at 0, 30, 60 and 90 and
// together cover files 0 to 119 with no gap and no overlap.
constexpr uint64_t SAMPLE_SHARD_FILES = 30;
constexpr int SAMPLE_SHARDS = 4;

// Builds the result of a run that exited by itself: the code goes into the high byte of the wait
// status, so 255 becomes 0xff00 and the low byte stays 0, which means no signal. The empty
// defaults for marker and sha256 describe a run in which no agent left a record.
RunOutcome outcome(int code, const std::string& marker = "", const std::string& sha256 = "") {
    RunOutcome o;
    o.wait_status = code << 8;  // as waitpid gives an exit status
    o.marker = marker;
    o.sha256 = sha256;
    o.err = code == 0 ? "" : "Installation failed.\n";
    return o;
}

// examine-installer, or a script of text standing in for it.
std::string examine_or_script(const TempDir& t, const std::string& text) {
    if (text.empty())
        return differential_examiner();
    // The path is the same on each call with one TempDir, so a new script replaces the one before
    // it and only the latest can be in use. It has to be executable because it is started like the
    // real program.
    const std::string path = t / "examine-installer";
    write_file(path, text);
    sh("chmod 755 '" + path + "'");
    return path;
}

}  // namespace

// Feeds made-up verdicts and runs straight to disagreement(), without starting an installer. Most
// rows change one thing against an accepted run, so a failing row points at the rule that broke.
TEST(DifferentialOracle, EachRuleAloneDecidesWhetherARunDisagrees) {
    const std::string good(64, 'a');
    const std::string other(64, 'b');
    FileCase c;
    // The decoy has the agent's size but sits under another name, and the small agent differs in
    // size. A run of "small" can thus be caught by size, while a run of "decoy" can only be caught
    // through the name table below.
    c.agent_sizes = {{"agent", 500}, {"decoy", 500}, {"small", 300}};
    c.agent_names = {{"InstallAgent.zip", {"agent"}}, {"decoy.bin", {"decoy"}}};
    Verdict whole;
    whole.whole = true;
    whole.has_agent = true;
    whole.agent_name = "InstallAgent.zip";
    whole.agent_size = 500;
    whole.bundle_sha256 = good;
    whole.busybox = true;
    Verdict unnamed = whole;  // an agent name the generator did not lay out
    unnamed.agent_name = "InstallAgent_x.zip";
    Verdict unreadable = whole;  // zip64 or unadjusted
    unreadable.busybox = false;
    Verdict download = whole;
    download.has_agent = false;
    // The query "?x" is missing from the key in served below, yet the download row expects the
    // agent "downloaded" to be matched. The URL must therefore be compared without its query.
    download.agent_url = "https://127.0.0.1:1/agent.zip?x";
    Verdict unanswered = download;
    unanswered.agent_url = "https://127.0.0.1:1/nothing.zip";
    Verdict broken;
    broken.reason = "an entry's local header does not match its directory record: bundle.zip";
    // This verdict and the next differ only in the member named at the end of the reason. A
    // busybox run is accepted when the damaged member is bundle.zip and flagged when it is
    // installAgentURL.txt, so the wording of the reason takes part in the decision.
    Verdict damaged_bundle;
    damaged_bundle.reason = "an entry's CRC-32 does not match the directory's: bundle.zip";
    Verdict damaged_url;
    damaged_url.reason = "an entry's CRC-32 does not match the directory's: installAgentURL.txt";
    const Served served = {{"https://127.0.0.1:1/agent.zip", "downloaded"}};
    const RunSetting info_zip{Unzip::InfoZip, true};
    const RunSetting busybox{Unzip::BusyBox, false};
    // All else about this run is right, so the leftover name alone has to make it a disagreement.
    RunOutcome left = outcome(0, "agent", good);
    left.left = {"kzAb12Cd"};
    // The rows hold references to the verdicts above, so those must stay alive as long as the
    // table. The run and the expected class are held by value.
    const struct {
        const char* what;
        const Verdict& verdict;
        RunSetting setting;
        RunOutcome run;
        std::string expected;  // the class, "" for none
    } cases[] = {
        {"whole, the agent and bundle reported", whole, info_zip, outcome(0, "agent", good), ""},
        {"whole, another bundle", whole, info_zip, outcome(0, "agent", other), "whole, but another bundle"},
        {"whole, a bundle the agent cannot read", whole, info_zip, outcome(0, "agent", "unreadable"),
         "whole, but the agent has no bundle it can read"},
        {"whole, no bundle", whole, info_zip, outcome(0, "agent", "none"),
         "whole, but the agent has no bundle it can read"},
        {"whole, another agent of another size", whole, info_zip, outcome(0, "small", good),
         "whole, but another agent ran"},
        {"whole, another agent of the same size under another name", whole, info_zip, outcome(0, "decoy", good),
         "whole, but another agent ran"},
        {"whole, an agent of that size under a name not laid out", unnamed, info_zip, outcome(0, "decoy", good), ""},
        {"whole, a script that is no agent zip", whole, info_zip, outcome(0, "payload-install", good),
         "whole, but another agent ran"},
        {"whole, no agent ran", whole, info_zip, outcome(255), "whole, but the run failed"},
        {"whole, exit 255 after the agent ran", whole, info_zip, outcome(255, "agent", good),
         "whole, but the installer did not exit 0 after the agent ran"},
        {"whole, busybox cannot read it and fails", unreadable, busybox, outcome(255), ""},
        {"whole, busybox cannot read it and runs another agent", unreadable, busybox, outcome(0, "small", good),
         "whole, but another agent ran"},
        {"whole, busybox reads it and fails", whole, busybox, outcome(255), "whole, but the run failed"},
        {"whole, busybox cannot read it, Info-ZIP's unzip fails", unreadable, info_zip, outcome(255),
         "whole, but the run failed"},
        {"download, the URL's agent", download, info_zip, outcome(0, "downloaded", good), ""},
        {"download, a payload agent ran instead", download, info_zip, outcome(0, "agent", good),
         "whole, but another agent ran"},
        {"download, a URL nobody answers, no agent", unanswered, info_zip, outcome(255), ""},
        {"not whole, refused", broken, info_zip, outcome(255), ""},
        {"not whole, an agent ran", broken, info_zip, outcome(0, "agent", good), "not whole, but an agent ran"},
        {"not whole, exit 0 without the agent's record", broken, info_zip, outcome(0),
         "not whole, but the installer did not exit 255"},
        {"not whole for the bundle's CRC-32, busybox runs it", damaged_bundle, busybox, outcome(0, "agent", other),
         ""},
        {"not whole for the bundle's CRC-32, Info-ZIP runs it", damaged_bundle, info_zip,
         outcome(0, "agent", other), "not whole, but an agent ran"},
        {"not whole for the URL file's CRC-32, busybox runs it", damaged_url, busybox, outcome(0, "agent", good),
         "not whole, but an agent ran"},
        {"a workspace left in /tmp", whole, info_zip, left, "left in /tmp"},
        {"a run stopped by the time limit", whole, info_zip, outcome(124), "the run did not end"},
    };
    for (const auto& row : cases) {
        // disagreement() returns a full message and disagreement_class() reduces it to the fixed
        // part that can be compared. An agreeing run must give the empty class. The full message
        // is printed on failure, because it says more than the class.
        const std::string what = disagreement(c, row.verdict, served, row.setting, row.run);
        EXPECT_EQ(disagreement_class(what), row.expected) << row.what << ": " << what;
    }
    // outcome() can only express an exit code, so the signal is set by hand: a wait status with
    // SIGKILL in its low bits means death by that signal.
    RunOutcome killed;
    killed.wait_status = SIGKILL;
    EXPECT_EQ(disagreement_class(disagreement(c, whole, served, info_zip, killed)), "the installer was killed");
}

TEST(Differential, HonestFilesAgreeEverywhere) {
    DifferentialRig rig;
    // Asks for zero files of the mutated sample and, with the last argument, for the honest ones.
    // The exact count below catches a writer that silently drops out, which an empty or shorter
    // list would otherwise hide.
    const std::vector<FileCase> files = rig.generate("honest", 0, 0, true);
    ASSERT_EQ(files.size(), 8u) << "the honest files of every writer";
    // Agreement alone would not be enough here: a file judged not whole whose runs all fail also
    // agrees. Each honest file must therefore be judged whole before the runs are compared.
    for (const FileCase& c : files) {
        const Verdict v = rig.examine(c.file);
        EXPECT_TRUE(v.whole) << c.mutation << ": " << v.json << v.problem;
    }
    const std::vector<Disagreement> found = rig.check(files);
    EXPECT_TRUE(found.empty()) << summary(found);
}

TEST(Differential, APlantedDisagreementIsFlaggedAndItsFileKept) {
    DifferentialRig rig;
    std::vector<FileCase> files = rig.generate("planted", 0, 0, true);
    // A file with its agent in the payload and a download installer, both of
    // which busybox reads.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const FileCase& c) {
                                   return c.base != "builder-agent" && c.base != "builder-download";
                               }),
                files.end());
    // Both base names must still be produced by the generator. If one were renamed, the loops
    // below would quietly test less.
    ASSERT_EQ(files.size(), 2u);
    // The prologue supplies the $call and $dest that the scripts use to tell the unpacking of the
    // payload from that of the agent and to find the target directory. Scripts that need neither
    // leave it out.
    const std::string& payload_call = STANDIN_UNZIP_PROLOGUE;
    // Each row plants one fault in either the unzip or the examiner and leaves the other real. The
    // scripts that tamper after unpacking save the real unzip's status in rc and exit with it, so
    // the installer sees a normal unpack. The bundle row overwrites one byte at offset 30 with
    // conv=notrunc, which keeps the file's length and changes only its hash.
    const struct {
        const char* what;
        std::string unzip;     // the unzips' stand-in ("" for the real ones)
        std::string examiner;  // examine-installer's ("" for the real one)
        std::string expected;  // the class every file must show
    } cases[] = {
        {"a byte of the unpacked bundle changed",
         payload_call + "$REAL_UNZIP \"$@\"; rc=$?\n"
                        "[ \"$call\" = agent ] || printf X | dd of=\"$dest/bundle.zip\" bs=1 seek=30 conv=notrunc "
                        "2>/dev/null\nexit $rc\n",
         "", "whole, but another bundle"},
        {"the payload not unpacked", payload_call + "[ \"$call\" = agent ] || exit 2\nexec $REAL_UNZIP \"$@\"\n", "",
         "whole, but the run failed"},
        {"a directory left in /tmp", "mkdir -p /tmp/planted-$$\nexec $REAL_UNZIP \"$@\"\n", "", "left in /tmp"},
        {"examine-installer calling every file not whole", "",
         "#!/bin/sh\n'" + differential_examiner() +
             "' \"$@\" | sed 's/^{\"whole\":true/{\"whole\":false,\"reason\":\"planted\"/'\nexit 1\n",
         "not whole, but an agent ran"},
        // Last: the download installer's cache keeps the planted agent.
        {"another start script put in the agent",
         payload_call + "$REAL_UNZIP \"$@\"; rc=$?\n"
                        "[ \"$call\" = payload ] || echo 'echo planted > \"$AGENT_RECORD.marker\"' > \"$dest/install\"\n"
                        "exit $rc\n",
         "", "whole, but another agent ran"},
    };
    TempDir t;
    rig.set_keep_dir(t / "kept");
    for (const auto& c : cases) {
        // A download installer could otherwise run an agent cached during an earlier row and never
        // unpack one through this row's script.
        rig.forget_cached_agents();
        // The rig keeps its scripts from row to row, so both are set each time. An empty string
        // puts the real program back and ends the previous row's fault.
        rig.set_unzip_script(c.unzip);
        rig.set_examiner(examine_or_script(t, c.examiner));
        const std::vector<Disagreement> found = rig.check(files);
        for (const FileCase& f : files) {
            // Looks for the expected class on this very file. Further disagreements are allowed,
            // since one planted fault may show in several runs of the same file.
            const auto it = std::find_if(found.begin(), found.end(), [&](const Disagreement& d) {
                return d.file.file == f.file && disagreement_class(d.what) == c.expected;
            });
            // Must be an ASSERT: the next line dereferences the iterator, which is not valid when
            // nothing was found.
            ASSERT_NE(it, found.end()) << c.what << ": " << f.base << " not flagged\n" << summary(found);
            EXPECT_TRUE(file_exists(it->kept) && file_exists(it->kept + ".txt")) << c.what << ": " << it->kept;
        }
    }
}

class DifferentialSample : public ::testing::TestWithParam<int> {};

TEST_P(DifferentialSample, ExamineInstallerAndTheRunsAgree) {
    DifferentialRig rig;
    // The parameter is widened before the multiplication, so the product is computed in the type
    // generate() is given. Shard 2 starts at file 60 and ends at file 89.
    const uint64_t first = static_cast<uint64_t>(GetParam()) * SAMPLE_SHARD_FILES;
    // The same seed in every shard makes the index alone pick the file, so a failing one can be
    // generated again from the seed and its position.
    const std::vector<FileCase> files = rig.generate(SAMPLE_SEED, first, SAMPLE_SHARD_FILES);
    ASSERT_EQ(files.size(), SAMPLE_SHARD_FILES);
    const std::vector<Disagreement> found = rig.check(files);
    EXPECT_TRUE(found.empty()) << summary(found);
}

// Range leaves out its end, so the shards are 0, 1, 2 and 3.
INSTANTIATE_TEST_SUITE_P(Shard, DifferentialSample, ::testing::Range(0, SAMPLE_SHARDS));
