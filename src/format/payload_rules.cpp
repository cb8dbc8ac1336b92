/*
 * Decides whether an installer file's payload and its agent zip may be taken, working on directory
 * entries and reading member data where a rule needs it. read_installer_payload finds the archive
 * behind the ELF image and lists its entries; payload_entries_acceptable must pass on them before
 * read_payload_keys, which relies on its size limit. agent_zip_acceptable then does the same for
 * the agent zip, comparing its entries with the payload's so that the two cannot collide. Each
 * check stops at the first broken rule and reports it through fail, and why may be null.
 */
#include "format/payload_rules.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "format/elf_image.h"
#include "format/zip_entries.h"
#include "format/zip_member.h"
#include "host/paths.h"

const std::string BUNDLE_NAME = "bundle.zip";
const std::string URL_FILE_NAME = "installAgentURL.txt";
const std::string KEY_FILE_NAME = "installAgentKey.pub";
const std::string AGENT_START_SCRIPT = "install";

namespace {

const std::string AGENT_ZIP_PREFIX = "InstallAgent_";
const std::string AGENT_ZIP_SUFFIX = ".zip";

// Returns false in every case, so that a check can report and leave in one statement.
bool fail(std::string* why, const std::string& reason) {
    if (why)
        *why = reason;
    return false;
}

// "a/b/c" gives "a". A name without "/" comes back whole, because substr accepts npos as a length.
std::string top_component(const std::string& name) { return name.substr(0, name.find('/')); }

bool is_agent_candidate(const std::string& top) { return top == AGENT_ZIP_NAME || is_agent_zip_name(top); }

// The installer takes whichever agent zip it finds first (readdir's order
// differs between file systems): there may be only one, and it must be a
// file that unzip can be handed.
bool one_agent_zip(const std::vector<ZipEntry>& entries, std::string* why) {
    std::set<std::string> candidates;
    for (const ZipEntry& e : entries) {
        const std::string top = top_component(e.name);
        // Several entries under one top-level name count once, because insert reports them as
        // already there. The second distinct name is the one refused.
        if (is_agent_candidate(top) && candidates.insert(top).second && candidates.size() > 1)
            return fail(why, "the payload holds more than one agent zip: " + top);
    }
    if (candidates.empty())
        return true;
    // A candidate can come from a directory such as "InstallAgent.zip/" or a file below it.
    // payload_agent_index matches whole names without "/", so it finds nothing then and the
    // payload is refused.
    const long index = payload_agent_index(entries);
    if (index < 0)
        return fail(why, "the payload's agent zip is not a file: " + *candidates.begin());
    const ZipEntry& agent = entries[static_cast<size_t>(index)];
    // A deflated zip of exactly the limit still passes, and a stored one has no limit here. The
    // shift by 20 turns bytes into MiB for the message, giving 64.
    if (agent.method == ZIP_METHOD_DEFLATED && agent.size > MAX_DEFLATED_AGENT_BYTES)
        return fail(why, "the payload's agent zip is deflated and larger than " +
                             std::to_string(MAX_DEFLATED_AGENT_BYTES >> 20) + " MiB: " + agent.name);
    return true;
}

// The key file, when there is one, is a small file of that name: a
// directory of that name, or anything below it, is not a key file the
// installer could read.
bool key_file_acceptable(const std::vector<ZipEntry>& entries, std::string* why) {
    for (const ZipEntry& e : entries) {
        if (top_component(e.name) != KEY_FILE_NAME)
            continue;
        // The top-level part matched but the whole name did not, so this is "installAgentKey.pub/"
        // or something below it.
        if (e.name != KEY_FILE_NAME)
            return fail(why, "the payload's key file is not a file: " + e.name);
        if (e.size > MAX_KEY_LIST_SIZE)
            return fail(why, "the payload's key file is larger than " + std::to_string(MAX_KEY_LIST_SIZE) +
                                 " bytes: " + e.name);
    }
    return true;
}

// Every path in entries: each entry's own (a directory's trailing "/"
// aside) and every directory on the way to one.
std::set<std::string> paths_of(const std::vector<ZipEntry>& entries) {
    std::set<std::string> paths;
    for (const ZipEntry& e : entries) {
        const std::string path = entry_path(e);
        paths.insert(path);
        for (const std::string& directory : directories_on_the_way(path))
            paths.insert(directory);
    }
    return paths;
}

// Whether path, or a directory on the way to it, is among paths.
bool at_or_below(const std::string& path, const std::set<std::string>& paths) {
    for (const std::string& directory : directories_on_the_way(path))
        if (paths.count(directory))
            return true;
    return paths.count(path) != 0;
}

bool has_start_script(const std::vector<ZipEntry>& agent) {
    for (const ZipEntry& e : agent)
        if (e.name == AGENT_START_SCRIPT)
            return (e.mode & S_IFMT) == 0 || S_ISREG(e.mode);
    return false;
}

}  // namespace

bool is_agent_zip_name(const std::string& name) {
    // Nothing is required between the two parts: "InstallAgent_.zip" has exactly the 13 + 4
    // characters asked for and passes. A "/" in the middle passes too, so choose_agent_zip tests
    // for that itself.
    return name.size() >= AGENT_ZIP_PREFIX.size() + AGENT_ZIP_SUFFIX.size() &&
           name.compare(0, AGENT_ZIP_PREFIX.size(), AGENT_ZIP_PREFIX) == 0 &&
           name.compare(name.size() - AGENT_ZIP_SUFFIX.size(), AGENT_ZIP_SUFFIX.size(),
                        AGENT_ZIP_SUFFIX) == 0;
}

bool read_installer_payload(int fd, std::vector<ZipEntry>& entries, std::string* why,
                            ZipLayout* layout) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(why, "the installer file is not a regular file");
    const ReadAt read = file_reader(fd);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The end of the image is where the archive has to begin, so it is found first and handed to
    // read_zip_directory. An end of 0 means there is no usable ELF image.
    const uint64_t image_end = elf_image_end(read, size);
    if (image_end == 0)
        return fail(why,
                    "the file is not a 64-bit ELF executable whose section header table lies in it");
    return read_zip_directory(read, size, image_end, entries, why, layout);
}

bool payload_entries_acceptable(const std::vector<ZipEntry>& entries, std::string* why) {
    // The general zip rules run first, so a name they refuse is reported as such before the
    // payload's own rules look at it.
    if (!zip_entries_acceptable(entries, why))
        return false;
    bool has_bundle = false;
    for (const ZipEntry& e : entries) {
        if (S_ISLNK(e.mode))
            return fail(why, "an entry is a symbolic link: " + e.name);
        // The whole name must match, so a directory entry "bundle.zip/" does not count as the
        // bundle.
        has_bundle = has_bundle || e.name == BUNDLE_NAME;
    }
    if (!has_bundle)
        return fail(why, "bundle.zip is missing");
    // one_agent_zip goes first, so when both rules are broken the agent zip is the one named.
    return one_agent_zip(entries, why) && key_file_acceptable(entries, why);
}

bool read_payload_keys(const ReadAt& read, const std::vector<ZipEntry>& entries,
                       std::vector<AgentKey>& keys, std::string* why) {
    // Cleared before anything can fail, so a reused vector cannot pass off old keys as this
    // payload's.
    keys.clear();
    const auto member = std::find_if(entries.begin(), entries.end(),
                                     [](const ZipEntry& e) { return e.name == KEY_FILE_NAME; });
    if (member == entries.end())
        return true;
    // The size is bounded by payload_entries_acceptable.
    std::string text;
    const Sink keep = [&text](const char* data, size_t length) {
        text.append(data, length);
        return true;
    };
    // A local string, because read_member and parse_agent_keys need somewhere to write even when
    // why is null.
    std::string reason;
    if (read_member(read, *member, keep, reason) != MemberRead::Ok)
        return fail(why, reason);
    if (!parse_agent_keys(text, keys, reason)) {
        // parse_agent_keys may have added keys before it met the bad one, and a refused file must
        // leave none.
        keys.clear();
        return fail(why, KEY_FILE_NAME + " does not hold minisign public keys: " + reason);
    }
    return true;
}

long choose_agent_zip(const std::vector<std::string>& names) {
    long first = -1;
    for (size_t i = 0; i < names.size(); ++i) {
        // The exact name wins at once, even after a prefixed one was noted: for
        // "InstallAgent_2.zip", "InstallAgent.zip" the result is 1. Without it, the first prefixed
        // name in the given order wins, not the first by sorting.
        if (names[i] == AGENT_ZIP_NAME)
            return static_cast<long>(i);
        if (first < 0 && is_agent_zip_name(names[i]) && names[i].find('/') == std::string::npos)
            first = static_cast<long>(i);
    }
    return first;
}

long payload_agent_index(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> names;
    // One name per entry in the same order, so the index found among names is also the index in
    // entries.
    for (const ZipEntry& e : entries)
        names.push_back(e.name);
    return choose_agent_zip(names);
}

bool agent_entries_acceptable(const std::vector<ZipEntry>& agent, const std::vector<ZipEntry>& payload,
                              std::string* why) {
    if (!zip_entries_acceptable(agent, why))
        return false;
    if (!has_start_script(agent))
        return fail(why, "the agent zip holds no regular file install at its top level");
    // Includes the payload's implied directories: a payload entry "lib/x" reserves "lib", so an
    // agent entry "lib/y" is refused even though no file has the same name.
    const std::set<std::string> taken = paths_of(payload);
    for (const ZipEntry& e : agent)
        if (at_or_below(entry_path(e), taken))
            return fail(why, "an entry of the agent zip is, or lies below, a name of the payload: " + e.name);
    return true;
}

bool agent_zip_acceptable(const ReadAt& read, uint64_t size, const std::vector<ZipEntry>& payload,
                          std::vector<ZipEntry>& agent, std::string* why, ZipLayout* layout) {
    // The order matters: the directory fills agent, the entry rules judge it, and members_whole
    // then reads every member's data, the costly step, for entries already accepted. The archive
    // starts at offset 0 because no executable stands before it, so read must count from the agent
    // zip's own first byte.
    return read_zip_directory(read, size, 0, agent, why, layout) &&
           agent_entries_acceptable(agent, payload, why) && members_whole(read, agent, why);
}
