// The installer and examine-installer held against each other on installer
// files made by tests/support/differential-installers (honest files and
// seeded mutations of them): examine-installer --json says what a file holds,
// the installer runs it under Info-ZIP's and busybox's unzip, as root and as
// an ordinary user, and what the test agent records is compared with what
// examine-installer said. See doc/TESTING.md ("The differential test").
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/temp_dir.h"

// One generated file, as the generator's manifest describes it.
struct FileCase {
    std::string file;
    std::string seed;
    uint64_t index = 0;
    std::string base;      // the honest file it was made from
    std::string kind;      // the kind of mutation ("honest" for none)
    std::string mutation;  // what was done, in words
    std::map<std::string, uint64_t> agent_sizes;              // agent token -> its zip's size
    std::map<std::string, std::set<std::string>> agent_names;  // entry name -> tokens under it
};

// What examine-installer --json said about a file.
struct Verdict {
    std::string problem;  // "" when it answered soundly, else what was wrong with the answer
    std::string json;
    bool whole = false;
    std::string reason;
    bool has_agent = false;
    std::string agent_name;
    uint64_t agent_size = 0;
    std::string agent_url;
    std::string bundle_sha256;
    bool busybox = false;
};

enum class Unzip { InfoZip, BusyBox };

struct RunSetting {
    Unzip unzip = Unzip::InfoZip;
    bool root = true;  // else as uid and gid 65534
};

std::string setting_name(const RunSetting& s);

// What one installer run did.
struct RunOutcome {
    int wait_status = -1;
    std::string err;
    std::string marker;              // the token of the agent that ran, "" for none
    std::string sha256;              // of the bundle that agent was handed
    std::vector<std::string> left;   // what is new in /tmp afterwards
};

// The agents the test server hands out, by URL (a query left off): token.
using Served = std::map<std::string, std::string>;

// Why the run's outcome contradicts examine-installer's verdict, "" when it
// does not:
// - nothing may be left in /tmp, and the run must end by itself;
// - not whole: no agent runs and the installer exits 255; except under
//   busybox's unzip for a stored bundle whose CRC-32 alone is wrong
//   (busybox checks no stored CRC; the installer does not read the bundle);
// - whole: the installer exits 0 after running exactly the agent reported
//   (the zip of that name and size in the file, or for none the one the
//   server hands out at the URL reported) with exactly the bundle reported
//   (its SHA-256), which the agent can read. A file examine-installer says
//   busybox cannot read may fail under busybox, and a URL the server does
//   not answer gets no agent.
std::string disagreement(const FileCase& c, const Verdict& v, const Served& served, const RunSetting& s,
                         const RunOutcome& o);

// The short name of a disagreement (the part before its first ": "), for
// grouping.
std::string disagreement_class(const std::string& what);

struct Disagreement {
    FileCase file;
    std::string setting;  // the run, or "examine-installer"
    std::string what;
    std::string kept;     // where the file was kept
};

// The generated files, the server, the homes and the unzips of the runs,
// in the test's private /tmp.
class DifferentialRig {
public:
    DifferentialRig();
    ~DifferentialRig();
    DifferentialRig(const DifferentialRig&) = delete;
    DifferentialRig& operator=(const DifferentialRig&) = delete;

    // Files first..first+count-1 of seed (with honest, the honest files
    // before them), made by the generator in a fresh directory.
    std::vector<FileCase> generate(const std::string& seed, uint64_t first, uint64_t count, bool honest = false);

    Verdict examine(const std::string& file) const;
    RunOutcome run(const std::string& file, const RunSetting& s) const;

    // Examines and runs every file in all four settings; each file with a
    // disagreement is kept below the build directory. Progress and every
    // disagreement go to standard output as they come.
    std::vector<Disagreement> check(const std::vector<FileCase>& files);

    const Served& served() const { return served_; }

    // Replaces examine-installer by the executable at path (a test of the
    // harness itself).
    void set_examiner(const std::string& path) { examiner_ = path; }
    // Keeps the files with a disagreement in dir instead of below the
    // build directory.
    void set_keep_dir(const std::string& dir) { keep_dir_ = dir; }
    // Removes the agents the runs cached in their homes.
    void forget_cached_agents() const;
    // Replaces each unzip by a script: shell text run with $REAL_UNZIP set
    // to the real one's command ("" for the real unzips).
    void set_unzip_script(const std::string& text);

    // The command that makes file index of seed again.
    std::string remake_command(const std::string& seed, uint64_t index) const;

private:
    // Examines and runs one file; keeps it when it shows a disagreement.
    std::vector<Disagreement> check_file(const FileCase& c);
    void keep(const FileCase& c, const Verdict& v, const std::vector<std::string>& lines, std::string& kept) const;

    HttpsServer server_;
    TempDir dir_;
    Served served_;
    std::string examiner_;
    std::string keep_dir_;
    long saved_nofile_ = -1;
};

// The bootstrap executable, examine-installer and the builder the test uses:
// this build's, or DIFF_EXECUTABLES' (a directory holding another build's
// bootstrap-installer and examine-installer) and DIFF_MAKE_INSTALLER's.
std::string differential_bootstrap();
std::string differential_examiner();
std::string differential_builder();

// A summary of disagreements: how many of each class for each kind of
// mutation, each with one example (seed, index, mutation, kept file).
std::string summary(const std::vector<Disagreement>& found);
