/*
 * Gives the tests paths to the built programs and makes zips and installer files from them. The
 * zip helpers run a shell command through sh, which throws when it fails; they put paths in single
 * quotes and change directory first, so a path used after the cd must be absolute, and none may
 * hold a single quote. The helpers for the project's own tools hand an argument vector to
 * run_process instead, with no shell between, and turn a non-zero exit into an exception carrying
 * the tool's error output.
 */
#include "support/installer.h"

#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

#ifndef BOOTSTRAP_EXE
#error "BOOTSTRAP_EXE must name the built installer executable"
#endif
#ifndef EXAMINE_EXE
#error "EXAMINE_EXE must name the built examine-installer"
#endif
#ifndef HOSTILE_INSTALLER
#error "HOSTILE_INSTALLER must name tests/support/hostile-installer"
#endif
#ifndef MAKE_INSTALLER
#error "MAKE_INSTALLER must name tools/make-installer"
#endif

std::string bootstrap_exe() { return BOOTSTRAP_EXE; }
std::string examine_exe() { return EXAMINE_EXE; }
std::string make_installer_tool() { return MAKE_INSTALLER; }

std::string source_dir() {
    const std::string tool = make_installer_tool();
    // Cuts at the last "/tools/", so /src/tools/make-installer gives /src.
    return tool.substr(0, tool.rfind("/tools/"));
}

std::string release_version() {
    const std::string v = read_file(source_dir() + "/VERSION");
    return v.substr(0, v.find('\n'));
}

std::string bootstrap_with_note_changed(const std::string& what) {
    std::string exe = read_file(bootstrap_exe());
    // The note: name size, desc size and type (4 bytes each), the owner
    // "FDO\0", then the JSON.
    const size_t owner = exe.find(std::string("FDO\0{", 5));
    // The search goes on from the note's owner, so the same text earlier in the executable is not
    // taken. With owner at npos it finds nothing either, and the check below throws.
    const size_t name = exe.find("\"name\":\"bootstrap-installer\"", owner);
    if (owner == std::string::npos || owner < 4 || name == std::string::npos)
        throw std::runtime_error("no release note in " + bootstrap_exe());
    // Each change replaces one byte in place, so no offset moves. The type is the four bytes just
    // before the owner, and "name":" is 8 characters long, so name + 8 is the b of
    // bootstrap-installer.
    if (what == "type")
        exe[owner - 4] ^= 1;
    else if (what == "owner")
        exe[owner + 2] = 'X';
    else if (what == "name")
        exe[name + 8] = 'B';
    else if (!what.empty())
        throw std::runtime_error("no such change to the release note: " + what);
    return exe;
}

void make_zip(const std::string& zip_path, const std::map<std::string, std::string>& files) {
    TempDir stage;
    std::string names;
    for (const auto& [name, content] : files) {
        if (!name.empty() && name.back() == '/')
            sh("mkdir -p '" + stage / name + "'");
        else
            write_file(stage / name, content);
        names += " '" + name + "'";
    }
    // An existing archive is removed first because zip would update it and keep its old entries.
    sh("rm -f '" + zip_path + "' && cd '" + stage.path() + "' && zip -q '" + zip_path + "'" +
       names);
}

void make_test_agent_zip(const std::string& zip_path, const std::string& marker) {
    const std::string script =
        "rec=${AGENT_RECORD:-/dev/null}\n"
        ": > \"$rec\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$rec\"; done\n"
        "if [ -f \"$2\" ]; then echo yes > \"$rec.bundle\"; else echo no > \"$rec.bundle\"; fi\n"
        "echo '" + marker + "' > \"$rec.marker\"\n"
        "exit ${AGENT_EXIT:-0}\n";
    make_zip(zip_path, {{"install", script}});
}

std::vector<std::string> recorded_args(const std::string& record_file) {
    const std::string data = read_file(record_file);
    std::vector<std::string> args;
    size_t start = 0;
    // Only a NUL ends an argument, so empty ones survive: a, NUL, NUL, b, NUL gives "a", "" and
    // "b". Bytes after the last NUL are left out.
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            args.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

void make_bundle(const std::string& path) {
    make_zip(path, {{"app.txt", "the application\n"}, {"data/", ""}});
}

void build_installer(const InstallerInputs& in, const std::string& output) {
    std::vector<std::string> argv = {make_installer_tool(), "--bootstrap", bootstrap_exe(),
                                     "--bundle", in.bundle, "--agent-url", in.agent_url,
                                     "--output", output};
    // An empty agent leaves the option out altogether, rather than passing an empty path.
    if (!in.agent.empty()) {
        argv.push_back("--agent");
        argv.push_back(in.agent);
    }
    for (const std::string& key : in.agent_keys) {
        argv.push_back("--agent-key");
        argv.push_back(key);
    }
    ProcessResult r = run_process(argv);
    if (r.exit_code() != 0)
        throw std::runtime_error("make-installer failed: " + r.err);
}

void make_hostile_installer(const std::string& kind, const std::string& input, const std::string& output,
                            const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HOSTILE_INSTALLER, kind, input, output};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    if (r.exit_code() != 0)
        throw std::runtime_error("hostile-installer " + kind + " failed: " + r.err);
}

void build_staged_installer(const std::string& stage, const std::vector<std::string>& names,
                            const std::string& output) {
    std::string quoted;
    for (const std::string& name : names)
        quoted += " '" + name + "'";
    // The steps are chained with &&, so the first failure stops them and sh throws. zip -A must
    // come after the cat, as it rewrites the offsets for the executable now in front; chmod is
    // needed because the redirection creates a file without execute permission.
    sh("cd '" + stage + "' && rm -f payload.zip && zip -qr payload.zip" + quoted + " && cat '" +
       bootstrap_exe() + "' payload.zip > '" + output + "' && rm payload.zip && zip -qA '" + output +
       "' && chmod 755 '" + output + "'");
}
