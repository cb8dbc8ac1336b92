// An installer file whose bundle is past 4 GiB (zip64 sizes and offsets
// throughout), built by the project's builder and run with Info-ZIP's unzip.
// The tests' own /tmp is a tmpfs, in memory: this one puts its /tmp on disk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "support/e2e.h"

#ifndef BOOTSTRAP_BUILD_DIR
#error "BOOTSTRAP_BUILD_DIR must name the build directory, on disk"
#endif

namespace {

constexpr unsigned long long MIB = 1ULL << 20;
constexpr unsigned long long BUNDLE_DATA_MIB = 4300;  // 4.2 GiB
// The bundle, the installer file and the unpacked bundle, with room to spare.
constexpr unsigned long long DISK_NEEDED = 13ULL << 30;

unsigned long long free_disk(const std::string& dir) {
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0)
        return 0;
    return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
}

// A fresh directory on disk below the build directory, root-owned with mode
// 1777 as /tmp is, bind-mounted over /tmp for this test process (already in a
// mount namespace of its own); unmounted and removed at the end.
class DiskTmp {
public:
    DiskTmp() {
        std::string templ = std::string(BOOTSTRAP_BUILD_DIR) + "/large-tmp.XXXXXX";
        if (!mkdtemp(&templ[0]))
            throw std::runtime_error("cannot make " + templ);
        dir_ = templ;
        if (chmod(dir_.c_str(), 01777) != 0 ||
            mount(dir_.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot put /tmp on " + dir_);
    }
    ~DiskTmp() {
        umount2("/tmp", MNT_DETACH);
        sh("rm -rf '" + dir_ + "'");
    }
    DiskTmp(const DiskTmp&) = delete;
    DiskTmp& operator=(const DiskTmp&) = delete;

private:
    std::string dir_;
};

// A bundle zip holding one stored member of mib MiB that is not constant:
// one pseudo-random MiB, each copy led by its own index.
void make_large_bundle(const std::string& path, unsigned long long mib) {
    sh("python3 - '" + path + "' " + std::to_string(mib) + " <<'EOF'\n"
       "import random, struct, sys, zipfile\n"
       "path, mib = sys.argv[1], int(sys.argv[2])\n"
       "block = random.Random(20440).randbytes(" + std::to_string(MIB) + ")\n"
       "info = zipfile.ZipInfo('data.bin', (2024, 1, 1, 0, 0, 0))\n"
       "info.file_size = mib * len(block)\n"
       "with zipfile.ZipFile(path, 'w') as z, z.open(info, 'w') as f:\n"
       "    for i in range(mib):\n"
       "        f.write(struct.pack('<Q', i) + block[8:])\n"
       "EOF\n");
}

// An agent that writes the checksum of the bundle it was given.
void make_checksum_agent_zip(const std::string& path) {
    make_zip(path, {{"install", "md5sum < \"$2\" > \"$AGENT_RECORD.sum\"\n"}});
}

}  // namespace

TEST(Large, BundlePast4GiBIsBuiltAndReachesTheAgentIntact) {
    const unsigned long long available = free_disk(BOOTSTRAP_BUILD_DIR);
    if (available < DISK_NEEDED)
        GTEST_SKIP() << "needs " << (DISK_NEEDED >> 30) << " GiB free below " << BOOTSTRAP_BUILD_DIR
                     << ", has " << (available >> 30) << " GiB";
    DiskTmp disk_tmp;
    Installation inst;
    make_large_bundle(inst.bundle, BUNDLE_DATA_MIB);
    make_checksum_agent_zip(inst.work / "InstallAgent.zip");
    inst.build("https://127.0.0.1:9/InstallAgent_V2044k_Update_2_tux64.zip", inst.work / "InstallAgent.zip");
    sh("rm '" + inst.work / "InstallAgent.zip" + "'");

    ProcessResult r = inst.run({});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    const ProcessResult expected = run_process({"sh", "-c", "md5sum < '" + inst.bundle + "'"});
    ASSERT_EQ(expected.exit_code(), 0);
    EXPECT_EQ(read_file(inst.record + ".sum"), expected.out) << "the agent saw the bundle whole";
    EXPECT_EQ(workspaces(), std::set<std::string>{});

    // The release engineer's view of the same file: whole, zip64, and the
    // bundle's checksum over all its bytes.
    ProcessResult examined = run_process({examine_exe(), inst.installer});
    EXPECT_EQ(examined.exit_code(), 0) << examined.out << examined.err;
    const ProcessResult sha = run_process({"sh", "-c", "sha256sum < '" + inst.bundle + "' | cut -c1-64"});
    const ProcessResult size = run_process({"stat", "-c", "%s", inst.bundle});
    for (const std::string& line : {std::string("whole: yes\n"), "bundle_sha256: " + sha.out, "bundle_size: " + size.out,
                                    std::string("zip64: yes\n"),
                                    std::string("busybox_unzip: cannot read it (zip64 records)\n")})
        EXPECT_NE(examined.out.find(line), std::string::npos) << line << " in " << examined.out;
}
