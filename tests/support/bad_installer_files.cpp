/*
 * Builds a table of installer files that must be refused, each row pairing a function that writes
 * one bad file with the refusal text expected for it. bad_installer_files first puts the shared
 * ingredients (agent zips, key files, a swapped bundle) into the caller's directory, then joins
 * the rows of five builders, one for each family of damage. The bad files themselves are not made
 * at that point: a row's function makes its file when it is called with an output path. The
 * ingredients and the whole installer therefore have to stay in place, unchanged, until the last
 * row has been used.
 */
#include "support/bad_installer_files.h"

#include "support/installer.h"
#include "support/minisign.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// What the rows are made of besides the whole file, made once in a
// directory. Every agent zip leaves its own marker, should it ever run.
struct Materials {
    // These strings are paths, not contents, except foreign at the end. The struct owns no files:
    // whatever lies behind the paths lasts as long as the caller's directory.
    std::string dir, whole, bundle;
    std::string hidden_agent;    // an agent zip that would run if unzip unpacked it
    std::string swapped_bundle;  // a bundle of the same size, one byte other
    // Agent zips for the payload: one holding a bundle.zip of its own, one a
    // link of that name, one without an install (and an install to carry
    // beside it), two plain ones, one with a stored member one byte off its
    // CRC-32 (busybox's unzip checks none).
    std::string with_bundle, with_link, without_install, install_script, a, b, damaged;
    // Key files the installer cannot read: a file that carries one must not
    // be taken for one without keys (a cached agent would run).
    MinisignKeyFiles key;
    // Variants derived from key's public file: no bytes at all, the same key two times over, and
    // one valid key under an oversized comment line.
    std::string empty_key, key_twice, huge_key;
    // Holds bytes rather than a path, so that a row can append them directly to the whole file's
    // bytes.
    std::string foreign;  // a whole payload of its own, appended
};

// Needs m.dir set, and fills in the agent zip paths and install_script. The zips that get extra
// members are made in directories of their own, because zip takes a member's name from the file on
// disk: bundle.zip has to be a regular file for one of them and a link for another.
void make_agent_zips(Materials& m) {
    const std::string& d = m.dir;
    // Without -p, mkdir fails on a directory that exists, so m.dir has to be a fresh one for every
    // set of materials.
    sh("mkdir '" + d + "/damaged' '" + d + "/with-bundle' '" + d + "/with-link' '" + d + "/without-install'");
    m.damaged = d + "/damaged/InstallAgent.zip";
    make_test_agent_zip(m.damaged, "damaged");
    write_file(d + "/damaged/data", "the agent's data\n");
    // The 0 stores the member instead of deflating it, so its text stands in the zip byte for byte
    // and can be found and altered below. The cd keeps directories out of the member's name.
    sh("cd '" + d + "/damaged' && zip -q0 InstallAgent.zip data");
    std::string damaged = read_file(m.damaged);
    // Flips the lowest bit of the first letter, 't' (0x74) to 'u' (0x75). The size and the
    // recorded CRC-32 stay as they were, so that only a CRC-32 check can notice. The text must be
    // present: a failed find would give an index far outside the string.
    damaged[damaged.find("the agent's data")] ^= 1;
    write_file(m.damaged, damaged);
    m.a = d + "/a.zip";
    m.b = d + "/b.zip";
    make_test_agent_zip(m.a, "a");
    make_test_agent_zip(m.b, "b");
    m.with_bundle = d + "/with-bundle/InstallAgent.zip";
    make_test_agent_zip(m.with_bundle, "with-bundle");
    make_bundle(d + "/with-bundle/bundle.zip");
    // Added from inside the directory so that the member is called plain bundle.zip, the very name
    // the payload uses at its top level.
    sh("cd '" + d + "/with-bundle' && zip -q InstallAgent.zip bundle.zip");
    m.with_link = d + "/with-link/InstallAgent.zip";
    make_test_agent_zip(m.with_link, "with-link");
    // With -y zip stores the link itself; without it, zip would follow the link and store a file's
    // contents. The target is relative, so wherever it is unpacked the link points to the install
    // beside it.
    sh("cd '" + d + "/with-link' && ln -s install bundle.zip && zip -qy InstallAgent.zip bundle.zip");
    m.without_install = d + "/without-install/InstallAgent.zip";
    // Has a script, but under another name than install, so the zip is sound in every respect but
    // the missing install.
    make_zip(m.without_install, {{"run.sh", "echo without-install > \"$AGENT_RECORD.marker\"\n"}});
    m.install_script = d + "/install";
    // Writes a marker different from that of run.sh above, so that if something did run, the
    // marker tells which of the two scripts it was.
    write_file(m.install_script, "echo payload-install > \"$AGENT_RECORD.marker\"\n");
    m.hidden_agent = d + "/hidden-agent.zip";
    make_test_agent_zip(m.hidden_agent, "hidden");
}

// Needs m.dir set. Each file breaks one rule only, so that a row meets the refusal it names and
// not an earlier one.
void make_key_files(Materials& m) {
    m.key = make_minisign_key(m.dir, "key");
    const std::string pub = read_file(m.key.public_file);
    m.empty_key = m.dir + "/empty.pub";
    m.key_twice = m.dir + "/twice.pub";
    m.huge_key = m.dir + "/huge.pub";
    write_file(m.empty_key, "");
    // Both copies are valid keys with the same key ID, so what is left to refuse is the
    // repetition.
    write_file(m.key_twice, pub + pub);
    // Replaces the comment line and keeps the real key line, which starts after the first newline.
    // The comment line alone is 19 + 32,768 + 1 = 32,788 bytes, already over the limit of 32,768,
    // so the size is what is wrong and not the key.
    write_file(m.huge_key, "untrusted comment: " + std::string(32768, 'c') + "\n" + pub.substr(pub.find('\n') + 1));
}

// Sets the three paths first, since the helpers called below build their own paths from m.dir. The
// bundle is read here, and a changed copy is written beside the other materials; the caller's
// bundle is left alone.
Materials make_materials(const std::string& dir, const std::string& whole, const std::string& bundle) {
    Materials m;
    m.dir = dir;
    m.whole = whole;
    m.bundle = bundle;
    std::string swapped = read_file(bundle);
    // One bit of the middle byte changes, for example byte 500 of 1,000. The bundle must not be
    // empty, or there would be no byte to change.
    swapped[swapped.size() / 2] ^= 1;
    m.swapped_bundle = dir + "/swapped.zip";
    write_file(m.swapped_bundle, swapped);
    make_agent_zips(m);
    make_key_files(m);
    m.foreign = foreign_payload(dir, "https://127.0.0.1:9/foreign.zip", "foreign");
    return m;
}

// A name of more than 4,096 bytes, in components of 200.
std::string long_name() {
    // Comes to 21 × 201 + 1 = 4,222 bytes. Each component stays below the 255 bytes that common
    // file systems allow, so only the length of the whole name is out of bounds.
    std::string name;
    for (int i = 0; i < 21; ++i)
        name += std::string(200, 'n') + "/";
    return name + "f";
}

// What a deep-tree file breaks first: the rule on its first directory
// entry of 257 levels.
std::string deep_tree_refusal() {
    // The limit is 256 levels, so the entry with 257 is the first to break it, however much deeper
    // the tree goes. The name keeps its closing slash, as a directory entry's name does.
    std::string name;
    for (int i = 0; i < 257; ++i)
        name += "d/";
    return "an entry's name is deeper than 256 levels: " + name;
}

// A row made by tests/support/hostile-installer KIND from the whole file.
std::function<void(const std::string&)> hostile(const Materials& m, const std::string& kind,
                                                const std::vector<std::string>& args = {}) {
    // Copied because the returned function outlives m, which is a local of bad_installer_files;
    // capturing m by reference would leave it dangling. The arguments are copied too, but those
    // that are paths still need their files when the row is made.
    const std::string whole = m.whole;
    return [whole, kind, args](const std::string& out) { make_hostile_installer(kind, whole, out, args); };
}

// A row that is the whole file's bytes changed by change.
std::function<void(const std::string&)> changed(const Materials& m,
                                                const std::function<std::string(const std::string&)>& change) {
    // A copy for the same reason as in hostile. The file is read when the row is made, so each row
    // starts from the whole file's own bytes and not from another row's result.
    const std::string whole = m.whole;
    return [whole, change](const std::string& out) {
        write_file(out, change(read_file(whole)));
        // The output is written as a new file, so the mode that lets it be run is set here and
        // does not depend on what write_file gives it.
        sh("chmod 755 '" + out + "'");
    };
}

// The executable, then a zip of the given files appended by cat (offsets
// from the zip's own start, as unzip reads them too).
std::function<void(const std::string&)> cat_built(const std::string& dir,
                                                  const std::map<std::string, std::string>& files) {
    // The zip goes to one fixed name in dir, so two of these functions must not run at the same
    // time on the same directory.
    return [dir, files](const std::string& out) {
        make_zip(dir + "/cat-payload.zip", files);
        write_file(out, read_file(bootstrap_exe()) + read_file(dir + "/cat-payload.zip"));
        sh("chmod 755 '" + out + "'");
    };
}

// Rows of files damaged as a transfer or a careless tool damages them.
std::vector<BadInstallerFile> damaged_files(const Materials& m) {
    // Lets a row find where the bundle ends in the whole file. This works only while the payload
    // stores bundle.zip undeflated, so that its bytes appear there unchanged.
    const std::string bundle_bytes = read_file(m.bundle);
    // A local copy, so that the row's function can capture the bytes by value instead of holding
    // on to m.
    const std::string foreign = m.foreign;
    const std::string not_whole = "the end record does not end the file";
    const std::string other_base = "the offsets count neither from the start of the file nor from the payload";
    // The cut inside the directory looks for the last directory record's signature and keeps ten
    // bytes from there, which is less than a record's fixed part. Searching from the end matters:
    // the stored bundle has directory records of its own, earlier in the file.
    return {
        {"cut by one byte", changed(m, [](const std::string& w) { return w.substr(0, w.size() - 1); }),
         not_whole, true, true, "a download cut short: the bundle's end is gone"},
        // The bundle's own end record is then the last one left in the file.
        {"cut inside the directory",
         changed(m, [](const std::string& w) { return w.substr(0, w.rfind("PK\x01\x02") + 10); }), not_whole, true,
         true, "a download cut short: unzip would read the bundle's own directory as the payload's"},
        {"cut right after the stored bundle's end",
         changed(m, [bundle_bytes](const std::string& w) {
             // With a bundle of 800 bytes starting at 5,000, the first 5,800 bytes are kept, and
             // the file ends with the bundle's own end record. If the bundle were not found, npos
             // plus its size would wrap around to the size less one, and the cut would fall in the
             // wrong place.
             return w.substr(0, w.find(bundle_bytes) + bundle_bytes.size());
         }),
         other_base, true, true, "the stored bundle, a whole zip, read as the payload"},
        {"a complete foreign payload appended", changed(m, [foreign](const std::string& w) { return w + foreign; }),
         other_base, true, true, "a payload of someone else's, with its own agent, appended to a real file"},
        {"the executable alone, no payload",
         [](const std::string& out) { sh("cp '" + bootstrap_exe() + "' '" + out + "'"); },
         "the payload is shorter than an end record", true, true, "the bare executable copied as an installer"},
        {"a payload without bundle.zip",
         cat_built(m.dir, {{"installAgentURL.txt", "https://127.0.0.1:9/agent.zip"},
                           {"InstallAgent.zip", read_file(m.a)}}),
         "bundle.zip is missing", true, true, "an agent would run with no bundle to install"},
    };
}

// Rows laid out so that an unzip would unpack something other than what the
// directory the installer checks says (made byte by byte).
std::vector<BadInstallerFile> layout_attacks(const Materials& m) {
    // Each row completes this with the field and the entry, as in "method: bundle.zip"; the space
    // at the end is part of the text.
    const std::string disagree = "an entry's local header and directory record disagree on its ";
    const std::string later_end = "a later end record follows the one that ends the file";
    // Where a row smuggles in another bundle it uses swapped_bundle, which has the real one's
    // size, so that a comparison of sizes would not show the exchange.
    return {
        {"a zip in the end record's comment", hostile(m, "zip-in-comment", {m.hidden_agent}), later_end, true,
         true, "unzip reads the last end record: the hidden agent would run"},
        {"a zip in the end record's comment with another bundle.zip",
         hostile(m, "zip-in-comment", {m.hidden_agent, m.swapped_bundle}), later_end, true, true,
         "the same, and another bundle installed"},
        {"a local extra length pointing unzip past the directory",
         hostile(m, "local-extra-past-directory", {m.swapped_bundle}),
         "an entry's local name and extra field run into the directory: bundle.zip", true, true,
         "unzip starts the data after the local extra field: another bundle"},
        {"a local name that differs from the directory's", hostile(m, "local-name-differs"),
         "an entry's local header does not match its directory record: installAgentURL.txt", true, true,
         "unzip writes the local header's name"},
        {"a bit flipped in the deflated URL file", hostile(m, "url-crc-flip"),
         "an entry's CRC-32 does not match the directory's: installAgentURL.txt", false, true,
         "busybox's unzip checks no CRC-32: another URL, of the same size"},
        {"bundle.zip stored in the directory and deflated in its local header", hostile(m, "local-method-differs"),
         disagree + "method: bundle.zip", true, true, "unzip inflates what the check read as stored: another bundle"},
        {"a second directory named by zip64 end records", hostile(m, "zip64-second-directory", {m.swapped_bundle}),
         "the zip64 end record disagrees with the end record", true, true,
         "Info-ZIP reads the zip64 directory, busybox the other: another bundle"},
        {"Unicode path fields swapping two names", hostile(m, "unicode-path-swap"),
         "an entry carries a Unicode path or comment field, which Info-ZIP's unzip would use: bundle.zip", true, true,
         "Info-ZIP unpacks each entry under the other's name"},
        {"two entries named bundle.zip", hostile(m, "duplicate-bundle", {m.swapped_bundle}),
         "two entries have the same name: bundle.zip", true, true, "unzip keeps the first, the check read either"},
        {"the encryption flag in the URL file's local header only", hostile(m, "url-flag", {"0", "local"}),
         disagree + "flags: installAgentURL.txt", true, true, "Info-ZIP asks for a password and skips the file"},
        {"the encryption flag in both of the URL file's headers", hostile(m, "url-flag", {"0", "both"}),
         "an entry is encrypted: installAgentURL.txt", true, true, "an encrypted member is not unpacked as stored"},
        {"another CRC-32 in the URL file's local header", hostile(m, "local-crc-differs"),
         disagree + "CRC-32: installAgentURL.txt", true, true, "Info-ZIP checks the local CRC-32 and skips the file"},
    };
}

// Rows whose names or entries the installer's rules refuse.
std::vector<BadInstallerFile> refused_entries(const Materials& m) {
    const std::string exe = bootstrap_exe();
    // The tree row asks for 1,100 levels, yet the refusal names the entry with 257, the first over
    // the limit.
    const std::string too_deep = deep_tree_refusal();
    // The control character's name is written as two literals because a hex escape takes in every
    // hex digit that follows: "\x01b" would be the single character 0x1b. The expected text shows
    // the byte escaped, as a backslash and x01, with the b after it. In the escape sequence's name
    // '[' is no hex digit, so no split is needed.
    return {
        {"an empty name component", hostile(m, "odd-entry", {exe, "a//b"}), "an entry's name is not plain: a//b",
         true, true, "unzip writes it elsewhere than the check looks"},
        {"a control character in a name", hostile(m, "odd-entry", {exe, "a\x01" "b"}),
         "an entry's name is not plain: a\\x01b", true, true, "names unzip or a terminal would treat otherwise"},
        {"a backslash in a name", hostile(m, "odd-entry", {exe, "a\\b"}), "an entry's name is not plain: a\\b", true,
         true, "unzip turns it into a path separator"},
        {"an escape sequence in a name", hostile(m, "odd-entry", {exe, "x\x1b[2J"}),
         "an entry's name is not plain: x\\x1b[2J", true, true, "shown escaped: it would clear a terminal"},
        {"a link entry made on host 0", hostile(m, "odd-entry", {exe, "bundle.lnk", "link"}),
         "an entry is a symbolic link: bundle.lnk", true, false,
         "a link whatever host made it: the payload may hold none"},
        {"an entry bundle.zip;1", hostile(m, "odd-entry", {exe, "bundle.zip;1"}),
         "an entry's name ends in ';' and digits, which Info-ZIP's unzip takes off: bundle.zip;1", true, true,
         "Info-ZIP unpacks it as bundle.zip"},
        {"a name of more than 4,096 bytes", hostile(m, "odd-entry", {exe, long_name()}),
         "an entry's name is longer than 3072 bytes: " + long_name(), true, true,
         "a tree that could not be removed again"},
        {"a read-only tree 1100 levels deep", hostile(m, "deep-tree", {"1100"}), too_deep, true, true,
         "a tree deeper than the workspace's removal may go"},
        {"two agent zips", hostile(m, "payload-with", {"InstallAgent_a.zip=@" + m.a, "InstallAgent_b.zip=@" + m.b}),
         "the payload holds more than one agent zip: InstallAgent_b.zip", true, true,
         "the installer takes the one readdir lists first"},
        {"a directory named like an agent zip beside one",
         hostile(m, "payload-with", {"InstallAgent_a.zip/install=@" + m.install_script, "InstallAgent_b.zip=@" + m.b}),
         "the payload holds more than one agent zip: InstallAgent_b.zip", true, true,
         "the same, with a directory listed first"},
    };
}

// Rows whose payload agent zip, unpacked after the payload, the installer
// refuses before unzip unpacks it.
std::vector<BadInstallerFile> refused_agent_zips(const Materials& m) {
    // Put before the refusal proper to tell that the fault lies in the inner zip and not in the
    // payload around it; the full text reads, for instance, "the agent zip InstallAgent.zip: an
    // entry's CRC-32 does not match the directory's: data".
    const std::string in_agent = "the agent zip InstallAgent.zip: ";
    // Shared by the regular file and the link: what counts is the name bundle.zip, not the kind of
    // entry.
    const std::string collides = in_agent + "an entry of the agent zip is, or lies below, a name of the payload: ";
    // The same depth rule and wording as for the payload itself, here with the agent zip's prefix
    // before it.
    const std::string too_deep = deep_tree_refusal();
    return {
        {"an agent zip holding a bundle.zip of its own",
         hostile(m, "payload-with", {"InstallAgent.zip=@" + m.with_bundle}),
         collides + "bundle.zip", false, true, "its unzip -o would replace the bundle"},
        {"an agent zip holding a link named bundle.zip",
         hostile(m, "payload-with", {"InstallAgent.zip=@" + m.with_link}),
         collides + "bundle.zip", false, true, "its unzip -o would put a link in the bundle's place"},
        {"a damaged member in the agent zip", hostile(m, "payload-with", {"InstallAgent.zip=@" + m.damaged}),
         in_agent + "an entry's CRC-32 does not match the directory's: data", false, true,
         "busybox's unzip unpacks it unchecked"},
        {"an install beside an agent zip without one",
         hostile(m, "payload-with", {"install=@" + m.install_script, "InstallAgent.zip=@" + m.without_install}),
         in_agent + "the agent zip holds no regular file install at its top level", false, true,
         "the payload's own install would run as the agent"},
        {"a read-only tree 1100 levels deep in the agent zip", hostile(m, "deep-tree", {"1100", m.hidden_agent}),
         in_agent + too_deep, false, true, "a tree deeper than the workspace's removal may go, in the agent"},
    };
}

// Rows whose key file the installer cannot read.
std::vector<BadInstallerFile> unreadable_keys(const Materials& m) {
    // Followed by what is wrong with the keys. The last two rows do without it, as they expect a
    // refusal over the key file's place or size and not over its contents.
    const std::string no_keys = "installAgentKey.pub does not hold minisign public keys: ";
    // A minisign public key line encodes 2 bytes of algorithm, 8 of key ID and 32 of key, hence
    // the 42. A secret key's line encodes far more, so it fails at the first key.
    return {
        {"a secret key as the key file", hostile(m, "payload-with", {"installAgentKey.pub=@" + m.key.secret_file}),
         no_keys + "key 1: its key line is not the base64 of 42 bytes", true, true,
         "a file with keys taken for one without: an unsigned agent would run"},
        {"an empty key file", hostile(m, "payload-with", {"installAgentKey.pub=@" + m.empty_key}),
         no_keys + "it holds no key", true, true, "the same"},
        {"one key twice in the key file", hostile(m, "payload-with", {"installAgentKey.pub=@" + m.key_twice}),
         no_keys + "key ID " + m.key.id + " appears twice", true, true, "a key file no tool writes"},
        {"a key file below a directory of its name",
         hostile(m, "payload-with", {"installAgentKey.pub/key.pub=@" + m.key.public_file}),
         "the payload's key file is not a file: installAgentKey.pub/key.pub", true, true,
         "a key file the installer cannot read"},
        {"a key file larger than 32 KiB", hostile(m, "payload-with", {"installAgentKey.pub=@" + m.huge_key}),
         "the payload's key file is larger than 32768 bytes: installAgentKey.pub", true, true,
         "read in memory: bounded"},
    };
}

}  // namespace

// Leaves three zips in dir under fixed names, so a second call with the same dir reuses those
// names; the result is returned as bytes and does not depend on the files afterwards. The url is
// stored exactly as given, with no newline added.
std::string foreign_payload(const std::string& dir, const std::string& url, const std::string& marker) {
    make_bundle(dir + "/foreign-bundle.zip");
    make_test_agent_zip(dir + "/foreign-agent.zip", marker);
    // make_zip is given contents and not paths, so the two inner zips are read back from disk
    // first.
    make_zip(dir + "/foreign.zip", {{"bundle.zip", read_file(dir + "/foreign-bundle.zip")},
                                    {"installAgentURL.txt", url},
                                    {"InstallAgent.zip", read_file(dir + "/foreign-agent.zip")}});
    return read_file(dir + "/foreign.zip");
}

std::vector<BadInstallerFile> bad_installer_files(const std::string& dir, const std::string& whole,
                                                  const std::string& bundle) {
    // Gone when this function returns, which is why the row functions hold copies of what they
    // need from it.
    const Materials m = make_materials(dir, whole, bundle);
    std::vector<BadInstallerFile> rows;
    // All five groups are built before the first is appended, and the rows keep the order of this
    // list.
    for (auto part : {damaged_files(m), layout_attacks(m), refused_entries(m), refused_agent_zips(m),
                      unreadable_keys(m)})
        rows.insert(rows.end(), part.begin(), part.end());
    return rows;
}
