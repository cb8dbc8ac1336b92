// Installer files for the tests, built with the project's own builder tool,
// and the small zips that go into them.
#pragma once

#include <map>
#include <string>
#include <vector>

// Writes a zip at zip_path holding the given files (name -> content) at its
// top level, made by the system's zip tool. Names ending in "/" are
// directories.
void make_zip(const std::string& zip_path, const std::map<std::string, std::string>& files);

// A test install agent's zip: its start script "install" records, in the
// file named by $AGENT_RECORD, every argument it received ending in a NUL
// byte; in $AGENT_RECORD.bundle whether its second argument (the bundle)
// existed as a file; then exits with $AGENT_EXIT (default 0). marker is
// written to $AGENT_RECORD.marker, telling which agent ran.
void make_test_agent_zip(const std::string& zip_path, const std::string& marker = "agent");

// The arguments a test agent recorded.
std::vector<std::string> recorded_args(const std::string& record_file);

struct InstallerInputs {
    std::string bundle;      // path of the bundle zip
    std::string agent_url;   // the URL written into the payload
    std::string agent;       // optional agent zip to carry in the payload
    std::vector<std::string> agent_keys;  // minisign public key files (--agent-key)
};

// Builds an installer file at output with tools/make-installer from the
// freshly built bootstrap executable. Throws when the tool fails.
void build_installer(const InstallerInputs& in, const std::string& output);

// Writes a hostile variant of the installer file input at output with
// tests/support/hostile-installer KIND (see there for the kinds and their
// arguments). Throws when the tool fails.
void make_hostile_installer(const std::string& kind, const std::string& input, const std::string& output,
                            const std::vector<std::string>& args = {});

// An installer file at output whose payload is the files and directories
// names in stage (a zip made by the system's zip tool, recursively, modes
// kept), after the bootstrap executable, offsets adjusted to count from the
// start of the file (zip -A), so unzip unpacks it without a warning.
void build_staged_installer(const std::string& stage, const std::vector<std::string>& names,
                            const std::string& output);

// A small bundle zip at path.
void make_bundle(const std::string& path);

// The source tree (found from make-installer in its tools/) and the release
// number in its VERSION.
std::string source_dir();
std::string release_version();

// Paths of what the build produced.
std::string bootstrap_exe();
std::string examine_exe();  // examine-installer, beside bootstrap_exe()
std::string make_installer_tool();

// The bytes of the bootstrap executable with its release note changed in one
// place, its size and layout kept: "type" (the note's type), "owner" (its
// owner name, FDO) or "name" (the JSON's "name" value); "" changes nothing.
std::string bootstrap_with_note_changed(const std::string& what);
