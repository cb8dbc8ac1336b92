#include "host/dirs.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode;
}

bool is_dir(const std::string& path) { return S_ISDIR(mode_of(path)); }

// How many descriptors this process holds, the one that lists them excepted.
int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (readdir(d))
        ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the listing's own
}

}  // namespace

TEST(MakeDirs, CreatesEveryMissingComponentWithTheMode) {
    TempDir t;
    const struct {
        std::string rel;
        std::string deepest;
    } cases[] = {
        {"a/b/c", "a/b/c"},
        {"d//e///f", "d/e/f"},
        {"g/h/", "g/h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_dirs(t / c.rel, 0700), 0) << c.rel;
        EXPECT_TRUE(is_dir(t / c.deepest)) << c.rel;
        EXPECT_EQ(mode_of(t / c.deepest) & 07777, 0700u) << c.rel;
    }
    // Everything exists now: nothing changes and the result is still 0.
    chmod((t / "a").c_str(), 0755);
    EXPECT_EQ(make_dirs(t / "a/b/c", 0700), 0);
    EXPECT_EQ(mode_of(t / "a") & 07777, 0755u);
    EXPECT_EQ(make_dirs("/", 0700), 0);
}

TEST(MakeDirs, PathWithoutSeparatorIsOneDirectory) {
    TempDir t;
    ScopedCwd cwd(t.path());
    EXPECT_EQ(make_dirs("single", 0700), 0);
    EXPECT_TRUE(is_dir(t / "single"));
}

TEST(MakeDirs, StopsAtAFileInTheWay) {
    TempDir t;
    write_file(t / "x", "not a directory");
    errno = 0;
    EXPECT_EQ(make_dirs(t / "x/y/z", 0700), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ensure_dir(t / "x", 0700), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(MakeDirs, GoesOnPastAComponentItCannotCreate) {
    // /proc refuses new directories; the walk ignores that and reports 0.
    EXPECT_EQ(make_dirs("/proc/bt-no-such-dir/sub", 0700), 0);
    EXPECT_FALSE(is_dir("/proc/bt-no-such-dir"));
}

TEST(RemoveTree, RemovesAQuotedTree) {
    TempDir t;
    const std::string victim = t / "it's a dir";
    ASSERT_EQ(make_dirs(victim + "/inner", 0700), 0);
    write_file(victim + "/inner/f", "x");
    remove_tree(victim);
    EXPECT_FALSE(file_exists(victim));
    remove_tree(victim);  // missing: nothing to do
    EXPECT_TRUE(is_dir(t.path()));
}

TEST(MakeTreeWritable, OpensEveryDirectoryAndKeepsNoDescriptor) {
    // One descriptor kept per directory would run out on a large tree and
    // leave read-only directories that rm then cannot empty.
    TempDir t;
    ASSERT_EQ(make_dirs(t / "top/a/b", 0700), 0);
    ASSERT_EQ(make_dirs(t / "top/c", 0700), 0);
    for (const char* dir : {"top/a/b", "top/a", "top/c"})
        ASSERT_EQ(chmod((t / dir).c_str(), 0500), 0);
    const int before = open_descriptors();
    make_tree_writable(t / "top");
    EXPECT_EQ(open_descriptors(), before);
    for (const char* dir : {"top/a/b", "top/a", "top/c"})
        EXPECT_EQ(mode_of(t / dir) & 07777, 0700u) << dir;
}

namespace {

constexpr size_t DEEP = 300;

// levels directories "d/d/.../d" below top, a file in the deepest, each
// made read-only (0555) from the bottom up, as an agent could leave them.
void make_read_only_chain(const std::string& top, size_t levels) {
    std::vector<std::string> paths = {top};
    for (size_t i = 0; i < levels; ++i)
        paths.push_back(paths.back() + "/d");
    make_dirs(paths.back(), 0755);
    write_file(paths.back() + "/f", "x");
    for (size_t i = paths.size(); i-- > 0;)
        chmod(paths[i].c_str(), 0555);
}

bool chain_writable(const std::string& top, size_t levels) {
    std::string path = top;
    for (size_t i = 0; i <= levels; ++i, path += "/d")
        if ((mode_of(path) & 0700) != 0700)
            return false;
    return true;
}

// Fewer descriptors than the tree has levels: a walk that keeps one per
// level runs out.
bool few_descriptors() {
    const rlimit limit = {48, 48};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A search path whose rm is busybox's, which keeps a descriptor per level.
std::string busybox_rm_path(const TempDir& t) {
    const std::string bin = t / "bin";
    mkdir(bin.c_str(), 0755);
    symlink("/bin/busybox", (bin + "/rm").c_str());
    return bin + ":/usr/bin:/bin";
}

}  // namespace

TEST(MakeTreeWritable, ReachesATreeDeeperThanItsDescriptorsAsAnOrdinaryUser) {
    TempDir t;
    sh("mkdir '" + t / "top" + "' && chown 65534:65534 '" + t / "top" + "'");
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        if (!few_descriptors())
            return false;
        make_read_only_chain(t / "top/tree", DEEP);
        const int before = open_descriptors();
        make_tree_writable(t / "top/tree");
        return chain_writable(t / "top/tree", DEEP) && open_descriptors() == before;
    }));
}

TEST(RemoveTree, RemovesATreeDeeperThanRmReaches) {
    TempDir t;
    const std::string path = busybox_rm_path(t);
    sh("mkdir '" + t / "top" + "' && chown 65534:65534 '" + t / "top" + "'");
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        if (!few_descriptors() || setenv("PATH", path.c_str(), 1) != 0)
            return false;
        make_read_only_chain(t / "top/tree", DEEP);
        remove_tree(t / "top/tree");
        return !file_exists(t / "top/tree") && is_dir(t / "top");
    }));
}

TEST(RemoveTree, RmHasNothingToSayAboutAReadOnlyTree) {
    // rm runs only once the tree is writable: an ordinary user's rm would
    // otherwise complain on the installer's standard error about every
    // read-only directory (a cached agent's, say) before what it left is
    // removed in-process, and a run that succeeds is silent.
    TempDir t;
    sh("mkdir '" + t / "top" + "' && chown 65534:65534 '" + t / "top" + "'");
    const std::string said = t / "top/said";
    EXPECT_TRUE(holds_as_unprivileged_user([&] {
        make_read_only_chain(t / "top/tree", 3);
        const int err = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0)
            return false;
        remove_tree(t / "top/tree");
        return !file_exists(t / "top/tree");
    }));
    EXPECT_EQ(read_file(said), "");
}

TEST(WalkTree, StopsWhereADirectoryItCameFromWasMovedAway) {
    // Deeper than the walk keeps directories open: on the way back up it
    // opens each closed one again through "..", which, once a directory on
    // the way was moved elsewhere, is no longer the one it came from. The
    // walk stops there, instead of going on in whatever directory holds it
    // now (making it writable, removing from it).
    TempDir t;
    std::string moved = t / "top";
    for (int i = 0; i < 20; ++i)
        moved += "/d";
    std::string deepest = moved;
    for (int i = 0; i < 20; ++i)
        deepest += "/d";
    ASSERT_EQ(make_dirs(deepest, 0700), 0);
    write_file(deepest + "/f", "x");
    ASSERT_EQ(make_dirs(t / "elsewhere", 0700), 0);
    bool moved_away = false;
    const auto visit = [&](const std::string& rel, const struct stat&) {
        if (rel.size() < 2 || rel.compare(rel.size() - 2, 2, "/f") != 0)
            return true;
        moved_away = rename(moved.c_str(), (t / "elsewhere/d").c_str()) == 0;
        return true;
    };
    EXPECT_FALSE(walk_tree(t / "top", visit, [](const std::string&) { return true; }));
    EXPECT_TRUE(moved_away);
}
