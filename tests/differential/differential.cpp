/*
 * Holds examine-installer's verdict on a generated installer file against what the installer does
 * when it is run, and words each contradiction. A rig object makes the surroundings first (server,
 * homes, unzip directories, descriptor limit); generate() then writes a batch of files and puts
 * the batch's agents on the server, and check() examines and runs each file of it. A run leaves
 * its trace in two record files, in its exit status and in /tmp, and disagreement() compares these
 * with the verdict and with the served URLs. Since generate() clears the previous batch, its cases
 * have to be checked before the next call. Files with a disagreement are kept beside a text
 * report, and summary() groups the findings by mutation kind and message prefix.
 */
#include "differential/differential.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "differential/json_value.h"
#include "support/installer.h"
#include "support/process.h"

#ifndef DIFFERENTIAL_INSTALLERS
#error "DIFFERENTIAL_INSTALLERS must name tests/support/differential-installers"
#endif
#ifndef DIFF_KEEP_DIR
#error "DIFF_KEEP_DIR must name the directory where files with a disagreement are kept"
#endif

namespace {

// Where the test server hands out the agents of download installers: the
// URL the files carry, and another one some mutations put in their place.
const std::string AGENT_PATH = "InstallAgent_V2044k_Update_2_tux64.zip";
// The constructor makes the elsewhere directory below the document root; generate() could not copy
// the second agent there without it.
const std::string OTHER_PATH = "elsewhere/InstallAgent.zip";
// The descriptor limit of an ordinary login session: the runs see what a
// user's machine gives them.
constexpr rlim_t SESSION_NOFILE = 1024;
// A run takes a fraction of a second; one that takes this long is stuck.
const std::string RUN_LIMIT_SECONDS = "120";
// Numeric text, as it goes both into a chown command line and into the user option of a run.
const char* const NOBODY = "65534";

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Gives an empty set when /tmp cannot be opened. The unique_ptr closes the directory on each way
// out and does not call closedir for a null handle.
std::set<std::string> tmp_entries() {
    std::set<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/tmp"), closedir);
    while (const dirent* e = d ? readdir(d.get()) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    return names;
}

// A missing file reads as "", which is how a run that started no agent ends up with an empty
// marker.
std::string trimmed_file(const std::string& path) {
    if (!file_exists(path))
        return "";
    std::string s = read_file(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Trailing newlines go first, so "a\nb\n\n" gives "b" rather than an empty string. Text without a
// newline comes back whole, and empty text stays empty.
std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The set's order makes the text the same from run to run: {b, a} gives "a, b". An empty set gives
// "none", so a message never ends in a blank.
std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const std::string& i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out.empty() ? "none" : out;
}

// Single quotes for a shell: a quote inside closes the string, adds an escaped quote and opens it
// again, so it's becomes 'it'\''s'. remake_command() needs this because its result is meant to be
// pasted into a shell.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// "a.zip?x=1" becomes "a.zip". With no question mark find() gives npos and substr() returns the
// whole URL. The keys of served_ carry no query, so a reported URL has to be cut before the
// lookup.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// The agent tokens that may run for a whole file: the agent zip examine
// reported (its tokens by name, else every token of its size), or the agent
// the server hands out at the URL reported.
std::set<std::string> expected_tokens(const FileCase& c, const Verdict& v, const Served& served) {
    // With sizes a=100, b=100, c=200 and the name x listed for token a alone, a report of x with
    // 100 bytes gives {a}. A report of an unlisted name with 100 bytes gives {a, b}, as the size
    // alone cannot tell them apart.
    std::set<std::string> tokens;
    // No agent in the file means the installer has to download one. A URL missing from served
    // leaves the set empty, which whole_disagreement() takes as leave for the run to end without
    // an agent.
    if (!v.has_agent) {
        const auto it = served.find(without_query(v.agent_url));
        if (it != served.end())
            tokens.insert(it->second);
        return tokens;
    }
    const auto named = c.agent_names.find(v.agent_name);
    for (const auto& [token, size] : c.agent_sizes)
        if (size == v.agent_size && (named == c.agent_names.end() || named->second.count(token)))
            tokens.insert(token);
    return tokens;
}

// Busybox's unzip checks no CRC-32 of a stored member and the installer
// never reads the bundle: a bundle damaged in place runs there.
bool busybox_takes_damaged_bundle(const Verdict& v, const RunSetting& s) {
    // The reason has to mention CRC-32 and also end in this tail, with some text before it. A
    // CRC-32 failure of another entry does not match and is held to the strict rule.
    const std::string tail = ": bundle.zip";
    return s.unzip == Unzip::BusyBox && v.reason.find("CRC-32") != std::string::npos &&
           v.reason.size() > tail.size() && v.reason.compare(v.reason.size() - tail.size(), tail.size(), tail) == 0;
}

// Relies on disagreement() having ruled out a run killed by a signal, as WEXITSTATUS means
// something only after a normal exit.
std::string not_whole_disagreement(const Verdict& v, const RunSetting& s, const RunOutcome& o) {
    // Such a run is excused whatever it did: neither the marker nor the exit status is looked at.
    if (busybox_takes_damaged_bundle(v, s))
        return "";
    // The marker is checked before the exit status, so an agent that ran is reported as that even
    // when the status is wrong as well.
    if (!o.marker.empty())
        return "not whole, but an agent ran: " + o.marker + " (" + v.reason + ")";
    if (WEXITSTATUS(o.wait_status) != 255)
        return "not whole, but the installer did not exit 255: exit " + std::to_string(WEXITSTATUS(o.wait_status)) +
               ", " + last_line(o.err);
    return "";
}

// Checks in the order of what went wrong first: no agent, the wrong agent, no readable bundle, the
// wrong bundle, then the exit status. The first mismatch is the one reported, so a wrong agent
// that also fails shows up as the wrong agent. As in not_whole_disagreement(), the run must have
// exited normally.
std::string whole_disagreement(const FileCase& c, const Verdict& v, const Served& served, const RunSetting& s,
                               const RunOutcome& o) {
    const std::set<std::string> tokens = expected_tokens(c, v, served);
    const int code = WEXITSTATUS(o.wait_status);
    if (o.marker.empty()) {
        // Nothing to run: a URL the server does not answer, or a file busybox
        // cannot read, as examine-installer said.
        if ((!v.has_agent && tokens.empty()) || (s.unzip == Unzip::BusyBox && !v.busybox))
            return "";
        return "whole, but the run failed: exit " + std::to_string(code) + ", " + last_line(o.err);
    }
    // Also catches an agent that ran although none was expected: the set is then empty and the
    // message says "not none".
    if (!tokens.count(o.marker))
        return "whole, but another agent ran: " + o.marker + ", not " + joined(tokens) + " (" +
               (v.has_agent ? v.agent_name + ", " + std::to_string(v.agent_size) + " bytes"
                            : "the agent at the URL reported, " + v.agent_url) +
               ")";
    // These two words stand in the record in place of a hash. Without this check they would fall
    // through to the next one and be reported as another bundle.
    if (o.sha256 == "none" || o.sha256 == "unreadable")
        return "whole, but the agent has no bundle it can read: " + o.sha256;
    if (o.sha256 != v.bundle_sha256)
        return "whole, but another bundle: " + o.sha256 + " handed over, " + v.bundle_sha256 + " reported";
    if (code != 0)
        return "whole, but the installer did not exit 0 after the agent ran: exit " + std::to_string(code) + ", " +
               last_line(o.err);
    return "";
}

// Names the first thing wrong with the shape of the answer, or gives nullptr when read_verdict()
// may use it. What is required depends on "whole": a file that is not whole needs only a reason, a
// whole one needs the bundle hash and the busybox flag.
const char* json_type_error(const JsonValue& j) {
    if (j["whole"].type != JsonValue::Type::Bool)
        return "no boolean \"whole\"";
    if (!j["whole"].boolean)
        return j["reason"].type == JsonValue::Type::String ? nullptr : "not whole without a \"reason\"";
    const JsonValue& bundle = j["bundle"];
    // A SHA-256 has 32 bytes, so its hex form is 64 characters long.
    if (bundle["sha256"].type != JsonValue::Type::String || bundle["sha256"].text.size() != 64)
        return "whole without a bundle SHA-256";
    // A null agent is a proper answer: the file carries none and the installer is to download it.
    // An agent that is there needs both fields, as expected_tokens() looks it up by name and size.
    const JsonValue& agent = j["agent"];
    if (!agent.is_null() && (agent["name"].type != JsonValue::Type::String ||
                             agent["size"].type != JsonValue::Type::Number))
        return "an agent without name and size";
    if (j["busybox_unzip"].type != JsonValue::Type::Bool)
        return "whole without \"busybox_unzip\"";
    return nullptr;
}

// Called only after json_type_error() has found nothing wrong; the fields are taken over here
// without a further look at their types.
void read_verdict(const JsonValue& j, Verdict& v) {
    v.whole = j["whole"].boolean;
    v.reason = j["reason"].text;
    v.agent_url = j["agent_url"].text;
    v.has_agent = j["agent"].type == JsonValue::Type::Object;
    v.agent_name = j["agent"]["name"].text;
    v.agent_size = j["agent"]["size"].count();
    v.bundle_sha256 = j["bundle"]["sha256"].text;
    v.busybox = j["busybox_unzip"].boolean;
}

// Turns one manifest line into a case. Several tokens can stand under one entry name, hence a set
// for each name.
FileCase file_case(const JsonValue& j) {
    FileCase c;
    c.file = j["file"].text;
    c.seed = j["seed"].text;
    c.index = j["index"].count();
    c.base = j["base"].text;
    c.kind = j["kind"].text;
    c.mutation = j["mutation"].text;
    for (const auto& [token, size] : j["agents"].members)
        c.agent_sizes[token] = size.count();
    for (const auto& [name, tokens] : j["agent_names"].members)
        for (const JsonValue& t : tokens.items)
            c.agent_names[name].insert(t.text);
    return c;
}

bool is_elf(const std::string& path) {
    const std::string head = read_file(path).substr(0, 4);
    // The literal is split because E is a hex digit: written in one piece, \x7fE would be read as
    // a single escape. A file shorter than four bytes compares unequal and counts as not ELF.
    return head == "\x7f" "ELF";
}

// One line per run for the kept report, written whether or not the run disagreed, so the settings
// can be compared with each other.
std::string outcome_line(const RunSetting& s, const RunOutcome& o) {
    std::ostringstream out;
    out << setting_name(s) << ": ";
    if (WIFEXITED(o.wait_status))
        out << "exit " << WEXITSTATUS(o.wait_status);
    else
        out << "status " << o.wait_status;
    out << ", agent " << (o.marker.empty() ? "none" : o.marker);
    if (!o.marker.empty())
        out << ", bundle " << o.sha256;
    if (!o.left.empty())
        out << ", left in /tmp: " << joined(std::set<std::string>(o.left.begin(), o.left.end()));
    // The installer's lines come last, after unzip's and rm's.
    std::istringstream in(o.err);
    std::vector<std::string> lines;
    // Each line is cut to 300 characters, which keeps a noisy unzip from flooding the report.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, 300));
    out << ", stderr:";
    for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i)
        out << (i + 4 >= lines.size() && i != (lines.size() > 4 ? lines.size() - 4 : 0) ? " / " : " ") << lines[i];
    return out.str();
}

}  // namespace

// The result serves as the setting of a Disagreement and as part of the groups in summary(), so it
// has to differ for each of the four settings.
std::string setting_name(const RunSetting& s) {
    return std::string(s.unzip == Unzip::InfoZip ? "Info-ZIP unzip" : "busybox unzip") +
           (s.root ? " as root" : " as uid 65534");
}

std::string differential_bootstrap() {
    return env_or("DIFF_EXECUTABLES", "").empty() ? bootstrap_exe()
                                                  : env_or("DIFF_EXECUTABLES", "") + "/bootstrap-installer";
}

std::string differential_examiner() {
    return env_or("DIFF_EXECUTABLES", "").empty() ? examine_exe()
                                                  : env_or("DIFF_EXECUTABLES", "") + "/examine-installer";
}

std::string differential_builder() { return env_or("DIFF_MAKE_INSTALLER", make_installer_tool()); }

// The checks that hold for both verdicts come first, and one message at most is given per run:
// something left in /tmp hides a wrong exit status. The signal check has to stay ahead of the last
// line, as both functions called there read WEXITSTATUS.
std::string disagreement(const FileCase& c, const Verdict& v, const Served& served, const RunSetting& s,
                         const RunOutcome& o) {
    if (!o.left.empty())
        return "left in /tmp: " + joined(std::set<std::string>(o.left.begin(), o.left.end()));
    // 124 is the status timeout exits with when the limit has passed, not one of the installer's
    // own.
    if (WIFEXITED(o.wait_status) && WEXITSTATUS(o.wait_status) == 124)
        return "the run did not end: stopped after " + RUN_LIMIT_SECONDS + " s";
    if (!WIFEXITED(o.wait_status))
        return "the installer was killed: signal " + std::to_string(WTERMSIG(o.wait_status));
    return v.whole ? whole_disagreement(c, v, served, s, o) : not_whole_disagreement(v, s, o);
}

// "whole, but another agent ran: b, not a" gives "whole, but another agent ran". A new message in
// disagreement() must therefore put its varying parts after the first ": ", or each occurrence
// becomes a class of its own. Text without ": " is its own class.
std::string disagreement_class(const std::string& what) { return what.substr(0, what.find(": ")); }

DifferentialRig::DifferentialRig() : examiner_(differential_examiner()), keep_dir_(DIFF_KEEP_DIR) {
    const std::string d = dir_.path();
    // The modes let uid 65534 work here: it can enter bin and the unzip directories, write its
    // records and own its home, while each home stays closed to other ordinary users. The chown
    // needs the test to run as root.
    sh("cd '" + d + "' && mkdir -m 755 bin infozip busybox && mkdir -m 777 records && "
       "mkdir -m 700 home-root home-nobody && chown " + std::string(NOBODY) + ":" + NOBODY + " home-nobody && "
       "mkdir -p '" + server_.docroot() + "/elsewhere'");
    // Needs the infozip and busybox directories made just above.
    set_unzip_script("");
    // The values are the tokens the two downloaded agents are expected to record;
    // expected_tokens() returns them for a file without an agent of its own.
    served_[server_.url(AGENT_PATH)] = "downloaded";
    served_[server_.url(OTHER_PATH)] = "downloaded-elsewhere";
    rlimit limit{};
    // Only the soft limit is lowered, and child processes inherit it. The hard limit stays, so the
    // destructor can raise the soft one again. A limit already at or below 1024 is left alone and
    // saved_nofile_ stays -1.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > SESSION_NOFILE) {
        saved_nofile_ = static_cast<long>(limit.rlim_cur);
        limit.rlim_cur = SESSION_NOFILE;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

DifferentialRig::~DifferentialRig() {
    rlimit limit{};
    // The limit belongs to the whole process, so without this later tests in it would keep the
    // lowered one. The current values are read first to hand the hard limit back unchanged.
    if (saved_nofile_ >= 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(saved_nofile_);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void DifferentialRig::set_unzip_script(const std::string& text) {
    const struct {
        const char* dir;
        const char* real;
    } unzips[] = {{"infozip", "/usr/bin/unzip"}, {"busybox", "/bin/busybox unzip"}};
    for (const auto& u : unzips) {
        const std::string path = dir_ / u.dir + "/unzip";
        // The old entry may be a link to the system's unzip. Removing it first makes the script a
        // new file instead of a write that could go through the link to the real program.
        sh("rm -f '" + path + "'");
        if (text.empty()) {
            // Busybox picks its applet by the name it is started under, so a link called unzip is
            // enough.
            sh(std::string("ln -s ") + (std::string(u.dir) == "infozip" ? "/usr/bin/unzip" : "/bin/busybox") + " '" +
               path + "'");
            continue;
        }
        // For busybox the value is two words, so a script has to use $REAL_UNZIP unquoted for the
        // shell to split it into the program and its applet.
        write_file(path, "#!/bin/sh\nREAL_UNZIP='" + std::string(u.real) + "'\n" + text);
        sh("chmod 755 '" + path + "'");
    }
}

// The two homes last as long as the rig, so whatever one run leaves there is seen by later runs
// under the same user until this is called.
void DifferentialRig::forget_cached_agents() const {
    sh("rm -rf '" + dir_ / "home-root/.corvid" + "' '" + dir_ / "home-nobody/.corvid" + "'");
}

// Passes this rig's two URLs, so that the file made again carries the same ones. OUT is left for
// the reader to replace; --first with --count 1 limits the output to the one file.
std::string DifferentialRig::remake_command(const std::string& seed, uint64_t index) const {
    return std::string(DIFFERENTIAL_INSTALLERS) + " --bootstrap " + quoted(differential_bootstrap()) +
           " --make-installer " + quoted(differential_builder()) + " --agent-url " +
           quoted(server_.url(AGENT_PATH)) + " --other-url " + quoted(server_.url(OTHER_PATH)) +
           " --out OUT --seed " + quoted(seed) + " --first " + std::to_string(index) + " --count 1";
}

std::vector<FileCase> DifferentialRig::generate(const std::string& seed, uint64_t first, uint64_t count,
                                                bool honest) {
    // The files of the last call go: only one batch is on disk at a time.
    const std::string out = dir_ / "generated";
    sh("rm -rf '" + out + "'");
    std::vector<std::string> argv = {DIFFERENTIAL_INSTALLERS, "--bootstrap", differential_bootstrap(),
                                     "--make-installer", differential_builder(), "--out", out,
                                     "--agent-url", server_.url(AGENT_PATH), "--other-url", server_.url(OTHER_PATH),
                                     "--seed", seed, "--first", std::to_string(first), "--count",
                                     std::to_string(count)};
    if (honest)
        argv.push_back("--honest");
    const ProcessResult r = run_process(argv);
    // The output directory was removed beforehand, so after a failure there is no manifest worth
    // reading. Throwing also keeps a broken generator from passing as a batch without
    // disagreements.
    if (r.exit_code() != 0)
        throw std::runtime_error("differential-installers failed: " + r.err);
    // The generator writes both agents next to the files. They are copied on each call to the two
    // paths whose URLs are the keys of served_.
    sh("cp '" + out + "/downloaded-agent.zip' '" + server_.docroot() + "/" + AGENT_PATH + "' && cp '" + out +
       "/elsewhere-agent.zip' '" + server_.docroot() + "/" + OTHER_PATH + "'");
    std::vector<FileCase> cases;
    std::istringstream lines(read_file(out + "/manifest.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        JsonValue j;
        std::string why;
        if (!parse_json(line, j, &why))
            throw std::runtime_error("a manifest line that is not JSON (" + why + "): " + line);
        cases.push_back(file_case(j));
    }
    return cases;
}

// Does not throw on a bad answer: the trouble goes into problem and the remaining fields keep
// their defaults. The raw output is stored before any check, so the kept report can show it even
// when it does not parse.
Verdict DifferentialRig::examine(const std::string& file) const {
    Verdict v;
    const ProcessResult r = run_process({examiner_, "--json", file});
    v.json = r.out;
    if (!r.exited()) {
        v.problem = "examine-installer was killed: signal " + std::to_string(r.signal());
        return v;
    }
    JsonValue j;
    std::string why;
    // Exit 0 goes with whole and 1 with not whole; above that there is no verdict. The order of
    // the chain matters: j is filled by parse_json(), so the later branches may look into it only
    // once that has succeeded. Exit 1 with "whole": true gets through to the last branch and is
    // reported there.
    if (r.exit_code() > 1)
        v.problem = "examine-installer failed: exit " + std::to_string(r.exit_code()) + ", " + last_line(r.err);
    else if (!r.err.empty())
        v.problem = "examine-installer failed: it wrote to standard error: " + last_line(r.err);
    else if (!parse_json(r.out, j, &why))
        v.problem = "examine-installer failed: its output is not JSON: " + why;
    else if (const char* e = json_type_error(j))
        v.problem = std::string("examine-installer failed: its JSON has ") + e;
    else if (j["whole"].boolean != (r.exit_code() == 0))
        v.problem = "examine-installer failed: exit " + std::to_string(r.exit_code()) + " for whole " +
                    (j["whole"].boolean ? "true" : "false");
    if (v.problem.empty())
        read_verdict(j, v);
    return v;
}

RunOutcome DifferentialRig::run(const std::string& file, const RunSetting& s) const {
    const std::string record = dir_ / "records/run";
    // All runs share one record name. Without these two calls a run that starts no agent would be
    // credited with the marker and hash of the run before.
    unlink((record + ".marker").c_str());
    unlink((record + ".sha256").c_str());
    ProcessOptions opts;
    // The run sees only the variables set below, so nothing in the tester's own environment can
    // sway the result.
    opts.inherit_env = false;
    // The chosen unzip directory stands before the default path, so its unzip is found first
    // whatever the system has installed.
    opts.env["PATH"] = dir_ / (s.unzip == Unzip::InfoZip ? "infozip" : "busybox") + ":" + DEFAULT_PATH;
    opts.env["HOME"] = dir_ / (s.root ? "home-root" : "home-nobody");
    opts.env["AGENT_RECORD"] = record;
    opts.env["SSL_CERT_FILE"] = test_ca_file();
    if (!s.root)
        opts.user = NOBODY;
    // Whatever appears in /tmp between the two listings is blamed on this run, so nothing else may
    // create entries there meanwhile. The rig's own directory and the records exist outside that
    // difference or inside the rig.
    const std::set<std::string> before = tmp_entries();
    // Past the limit timeout sends its signal, and 10 seconds later a kill that cannot be ignored,
    // so a stuck installer cannot hold up the whole test.
    const ProcessResult r = run_process({"timeout", "-k", "10", RUN_LIMIT_SECONDS, file}, opts);
    RunOutcome o;
    o.wait_status = r.wait_status;
    o.err = r.err;
    o.marker = trimmed_file(record + ".marker");
    o.sha256 = trimmed_file(record + ".sha256");
    for (const std::string& name : tmp_entries())
        if (!before.count(name)) {
            o.left.push_back(name);
            // Gone before the next run, whatever modes it holds.
            sh("chmod -R u+rwx '/tmp/" + name + "' 2>/dev/null; rm -rf '/tmp/" + name + "'");
        }
    return o;
}

// The name is seed and index, so file 7 of seed long becomes long-7 with its report in long-7.txt,
// and keeping the same file again overwrites both. The path goes back through kept.
void DifferentialRig::keep(const FileCase& c, const Verdict& v, const std::vector<std::string>& lines,
                           std::string& kept) const {
    sh("mkdir -p '" + keep_dir_ + "'");
    kept = keep_dir_ + "/" + c.seed + "-" + std::to_string(c.index);
    sh("cp '" + c.file + "' '" + kept + "'");
    std::ostringstream text;
    text << "seed " << c.seed << ", file " << c.index << "\nbase: " << c.base << "\nkind: " << c.kind
         << "\nmutation: " << c.mutation << "\nmade again by: " << remake_command(c.seed, c.index)
         << "\nexamine-installer --json: " << (v.problem.empty() ? "" : v.problem + "\n") << v.json;
    for (const std::string& line : lines)
        text << line << "\n";
    write_file(kept + ".txt", text.str());
}

std::vector<Disagreement> DifferentialRig::check_file(const FileCase& c) {
    const RunSetting settings[] = {{Unzip::InfoZip, true}, {Unzip::InfoZip, false},
                                   {Unzip::BusyBox, true}, {Unzip::BusyBox, false}};
    // Examined once, then the same verdict is held against all four runs. With a problem in the
    // answer there is nothing to compare, so the file is not run at all.
    const Verdict v = examine(c.file);
    std::vector<Disagreement> here;
    std::vector<std::string> lines;
    if (!v.problem.empty()) {
        here.push_back({c, "examine-installer", v.problem, ""});
    } else if (!is_elf(c.file)) {
        // Never started: the generator leaves the executable image alone.
        here.push_back({c, "generator", "the file does not start with an ELF header", ""});
    } else {
        // A copy with mode 755 in a directory open to others, so uid 65534 can start it as well.
        // It replaces the copy of the file before.
        const std::string setup = dir_ / "bin/setup";
        sh("cp '" + c.file + "' '" + setup + "' && chmod 755 '" + setup + "'");
        for (const RunSetting& s : settings) {
            const RunOutcome o = run(setup, s);
            lines.push_back(outcome_line(s, o));
            const std::string what = disagreement(c, v, served_, s, o);
            if (!what.empty())
                here.push_back({c, setting_name(s), what, ""});
        }
    }
    if (!here.empty()) {
        // The file is kept once, after all its runs, so the report has a line for each setting and
        // its up to four disagreements point to the same copy.
        std::string kept;
        keep(c, v, lines, kept);
        for (Disagreement& d : here)
            d.kept = kept;
    }
    return here;
}

std::vector<Disagreement> DifferentialRig::check(const std::vector<FileCase>& files) {
    std::vector<Disagreement> found;
    size_t done = 0;
    for (const FileCase& c : files) {
        for (const Disagreement& d : check_file(c)) {
            std::cout << "disagreement: seed " << c.seed << " file " << c.index << " (" << c.kind << ": "
                      << c.mutation << ", from " << c.base << "), " << d.setting << ": " << d.what
                      << "\n  kept as " << d.kept << " (" << d.kept << ".txt says more)" << std::endl;
            found.push_back(d);
        }
        // With 60 files this reports after 25, 50 and 60. std::endl flushes, so progress shows
        // even when the output goes to a pipe.
        if (++done % 25 == 0 || done == files.size())
            std::cout << "differential: " << done << " of " << files.size() << " files, " << found.size()
                      << " disagreements" << std::endl;
    }
    return found;
}

std::string summary(const std::vector<Disagreement>& found) {
    struct Group {
        size_t count = 0;
        std::set<std::string> settings;
        // Points into found, which is not changed here and outlives the groups.
        const Disagreement* example = nullptr;
    };
    std::map<std::pair<std::string, std::string>, Group> groups;
    for (const Disagreement& d : found) {
        // Counts disagreements, not files: one file that fails the same way in all four settings
        // adds 4 to its group. The first one met becomes the example, and the map's order sorts
        // the output by kind, then by class.
        Group& g = groups[{d.file.kind, disagreement_class(d.what)}];
        ++g.count;
        g.settings.insert(d.setting);
        if (!g.example)
            g.example = &d;
    }
    std::ostringstream out;
    out << found.size() << " disagreements between examine-installer and the installer runs:\n";
    for (const auto& [key, g] : groups) {
        const Disagreement& e = *g.example;
        out << "- " << key.first << ": " << key.second << " (" << g.count << "; " << joined(g.settings)
            << ")\n    e.g. seed " << e.file.seed << " file " << e.file.index << ": " << e.file.mutation << " ("
            << e.file.base << "); " << e.what << "\n    kept as " << e.kept << "\n";
    }
    return out.str();
}
