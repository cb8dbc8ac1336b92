/*
 * Builds an installer file, runs it in an environment of its own and judges the run by its output
 * and by what it leaves on disk. The constructor makes the bundle, build makes the installer file
 * from it, and run or spawn starts that file. The agent's records and the workspaces in /tmp
 * outlast a run, so a test calls clear_record and takes workspaces() before the run it wants to
 * judge.
 */
#include "support/e2e.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <dirent.h>
#include <memory>
#include <sstream>

#include "support/https_server.h"

const std::string UNREACHABLE_URL = "https://127.0.0.1:9/InstallAgent_V2044k_Update_2_tux64.zip";

const std::vector<std::string> PAYLOAD_FAILED = {
    "Internal error: Failed to initialize application installer (201)", "Installation failed."};

const std::vector<std::string> FAILED_AGENT = {"Failed to unzip the install agent",
                                               "Failed to initialize the install agent.",
                                               "Installation failed."};

// The paths are set by the member initializers before this body runs. mkdir -m gives the directory
// mode 755 whatever the umask is.
Installation::Installation() {
    make_bundle(bundle);
    sh("mkdir -m 755 '" + bin + "'");
}

void Installation::build(const std::string& agent_url, const std::string& agent_zip,
                         const std::vector<std::string>& agent_keys) {
    build_installer({bundle, agent_url, agent_zip, agent_keys}, installer);
}

// emplace leaves a key that is already there alone, so a HOME the caller put in opts.env wins over
// inst's; assigning would overwrite it. inherit_env is switched off in any case. test_ca_file()
// only names the file: an HttpsServer must have been made for it to exist.
void add_installer_env(ProcessOptions& opts, const Installation& inst) {
    opts.inherit_env = false;
    opts.env.emplace("HOME", inst.home.path());
    opts.env.emplace("AGENT_RECORD", inst.record);
    opts.env.emplace("SSL_CERT_FILE", test_ca_file());
}

namespace {

// run and spawn share this so that they start the installer alike. It returns the command and also
// fills in opts. With args {"-q"}, an empty argv0 gives {installer, "-q"}, and "./setup" gives
// {"./setup", "-q"}.
std::vector<std::string> command_of(const Installation& inst, const std::vector<std::string>& args,
                                    ProcessOptions& opts, const std::string& argv0) {
    std::vector<std::string> argv = {argv0.empty() ? inst.installer : argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    add_installer_env(opts, inst);
    return argv;
}

}  // namespace

// opts is a copy, so the variables added here do not reach the caller, who can use the same
// options with another Installation.
ProcessResult Installation::run(const std::vector<std::string>& args, ProcessOptions opts,
                                const std::string& argv0) const {
    std::vector<std::string> argv = command_of(*this, args, opts, argv0);
    return run_process(argv, opts);
}

// The output names are fixed, so let one background run of an Installation end before starting the
// next.
int Installation::spawn(const std::vector<std::string>& args, ProcessOptions opts,
                        const std::string& argv0) const {
    std::vector<std::string> argv = command_of(*this, args, opts, argv0);
    return spawn_process(argv, opts, work / "spawned.out", work / "spawned.err");
}

std::string Installation::cache_root() const {
    return home / ".corvid/app_installer_cache/V2044k/tux64/";
}

// One line end is dropped, so "downloaded\n" reads as "downloaded". An empty marker looks the same
// as none; whether an agent ran at all is told by the record file.
std::string Installation::agent_marker() const {
    if (!file_exists(record + ".marker"))
        return "";
    std::string m = read_file(record + ".marker");
    if (!m.empty() && m.back() == '\n')
        m.pop_back();
    return m;
}

// With -f, files that were never written are no error.
void Installation::clear_record() const {
    sh("rm -f '" + record + "' '" + record + ".marker' '" + record + ".bundle'");
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value; after a failure
// the test goes on. The agent's record and the server's request log still hold this run, so clear
// both before judging a later one.
ProcessOptions run_with_cached_agent(const HttpsServer& server, const std::string& agent_name,
                                     Installation& inst) {
    make_test_agent_zip(server.docroot() + "/" + agent_name, "downloaded");
    inst.build(server.url(agent_name));
    ProcessOptions opts;
    opts.env["KZ_INTERNAL_INSTALL_AGENT_URL"] = server.url(agent_name);
    EXPECT_EQ(inst.run({}, opts).exit_code(), 0) << "the run that caches the agent";
    EXPECT_EQ(inst.agent_marker(), "downloaded");
    return opts;
}

std::set<std::string> workspaces() {
    std::set<std::string> found;
    DIR* d = opendir("/tmp");
    if (!d)
        return found;
    while (dirent* e = readdir(d)) {
        // Eight characters starting with "kz" count, such as kzAb12Cd; the seven of kz-logs do
        // not.
        std::string name = e->d_name;
        if (name.size() == 8 && name.compare(0, 2, "kz") == 0)
            found.insert("/tmp/" + name);
    }
    closedir(d);
    return found;
}

// Anything of that shape that appeared in /tmp since counts, whoever made it; a workspace that has
// gone is not reported.
std::set<std::string> new_workspaces(const std::set<std::string>& before) {
    std::set<std::string> fresh;
    for (const std::string& w : workspaces())
        if (!before.count(w))
            fresh.insert(w);
    return fresh;
}

std::vector<std::string> last_lines(const std::string& err, size_t n) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    // With five lines and n of 2 the first three go. When there are no more than n, all stay: the
    // subtraction would otherwise point before the first line.
    if (lines.size() > n)
        lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
    return lines;
}

std::vector<std::string> agent_leftovers(const std::string& cache_root) {
    std::vector<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(cache_root.c_str()), closedir);
    // A cache that does not exist has no leftovers: d is then null, the loop ends at once and
    // closedir is not called.
    while (const dirent* e = d ? readdir(d.get()) : nullptr) {
        const std::string name = e->d_name;
        if (name.rfind("installagent.", 0) == 0)
            found.push_back(name);
    }
    // readdir gives names in no fixed order, and tests compare the whole list.
    std::sort(found.begin(), found.end());
    return found;
}

::testing::AssertionResult refused_before_anything_ran(const ProcessResult& r, const Installation& inst,
                                                      const std::set<std::string>& before,
                                                      const HttpsServer* server) {
    // Every mismatch is collected, so one failure shows them all. Each starts with "; " and the
    // first two characters are cut at the end: "exit status 0 (wait status 0); standard output:
    // x".
    std::string wrong;
    if (r.exit_code() != 255)
        wrong += "; exit status " + std::to_string(r.exit_code()) + " (wait status " +
                 std::to_string(r.wait_status) + ")";
    if (!r.out.empty())
        wrong += "; standard output: " + r.out;
    if (last_lines(r.err, PAYLOAD_FAILED.size()) != PAYLOAD_FAILED)
        wrong += "; not the damaged-file lines";
    // The record of an earlier run would count here too, hence clear_record before the run.
    if (file_exists(inst.record))
        wrong += "; an agent ran: " + inst.agent_marker();
    for (const std::string& w : new_workspaces(before))
        wrong += "; workspace left: " + w;
    // The log covers everything since clear_requests, so requests made while setting up must be
    // cleared first.
    if (server && !server->requests().empty())
        wrong += "; a request was sent: " + server->requests().front();
    if (wrong.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong.substr(2) << "\nstandard error:\n" << r.err;
}
