// The per-user cache under attack by another local user, and updates of
// agents that an ordinary user cannot simply remove.
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "support/e2e.h"
#include "support/https_server.h"

namespace {

const std::string VICTIM = "65534";
const std::string ATTACKER = "65533";

// A plain-http server on 127.0.0.1 for nginx to pass requests to: it holds
// each request back until hold() has run, then answers every request with
// 200 and the given ETag. Serves until destroyed.
class HeldBackServer {
public:
    HeldBackServer(std::string etag, std::function<void()> hold)
        : etag_(std::move(etag)), hold_(std::move(hold)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~HeldBackServer() {
        shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listener_.port(); }
    int held() const { return held_; }

private:
    void serve() {
        for (;;) {
            int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string request;
            char buf[1024];
            ssize_t n;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (n = read(c, buf, sizeof buf)) > 0)
                request.append(buf, static_cast<size_t>(n));
            if (held_++ == 0)
                hold_();
            const std::string response = "HTTP/1.1 200 OK\r\nETag: " + etag_ +
                                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (write(c, response.data(), response.size()) < 0) {
                // The client went away; nothing to answer.
            }
            close(c);
        }
    }
    std::string etag_;
    std::function<void()> hold_;
    LoopbackListener listener_;
    int held_ = 0;
    std::thread thread_;
};

// Leaves /tmp (this test's own tmpfs) with no free inode, so that nothing
// new can be made there until some of the filler files are removed; the
// limit it had comes back when the object goes, so another can follow.
class FullTmp {
public:
    FullTmp() {
        struct statvfs vfs;
        if (statvfs("/tmp", &vfs) != 0)
            throw std::runtime_error("statvfs /tmp");
        inodes_ = vfs.f_files;
        if (!limit_inodes(vfs.f_files - vfs.f_ffree + 64))
            throw std::runtime_error("cannot limit the inodes of /tmp");
        for (int i = 0;; ++i) {
            const std::string f = "/tmp/filler" + std::to_string(i);
            FILE* file = std::fopen(f.c_str(), "w");
            if (!file)
                break;
            std::fclose(file);
            filler_.push_back(f);
        }
    }
    ~FullTmp() {
        limit_inodes(inodes_);
        for (const std::string& f : filler_)
            unlink(f.c_str());
    }
    FullTmp(const FullTmp&) = delete;
    FullTmp& operator=(const FullTmp&) = delete;

    // Makes room for n entries.
    void free(size_t n) {
        for (; n > 0 && !filler_.empty(); --n) {
            unlink(filler_.back().c_str());
            filler_.pop_back();
        }
    }
    size_t size() const { return filler_.size(); }

private:
    static bool limit_inodes(unsigned long n) {
        const std::string options = "mode=1777,nr_inodes=" + std::to_string(n);
        return mount("tmpfs", "/tmp", "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                     options.c_str()) == 0;
    }
    unsigned long inodes_ = 0;
    std::vector<std::string> filler_;
};

}  // namespace

TEST(CacheAttack, CacheSwappedInDuringTheHeadIsRefusedUntouched) {
    Installation inst;
    // The installer file's directory is a file system of its own, so that the
    // victim can still unpack there once /tmp is full.
    ASSERT_EQ(mount("tmpfs", inst.bin.c_str(), "tmpfs", 0, "size=64m,mode=0777"), 0);
    sh("chmod 777 '" + inst.work.path() + "'");
    const std::string etag = "\"attack-tag\"";
    // A file of the victim's that a link in the attacker's tree points at.
    const std::string victims_file = inst.work / "victims-file";
    write_file(victims_file, "the victim's own\n");
    sh("chown " + VICTIM + " '" + victims_file + "'");
    const std::string mine = "chown -h " + ATTACKER + " .validatestring";
    const struct {
        const char* what;
        std::string plant;  // run in the attacker's tux64, after its modes are set
        int requests;       // that reach the server
        std::string listing;  // of tux64 afterwards: as planted
    } cases[] = {
        // The same line as the server's: the planted agent looks current.
        {"the server's ETag line", "printf 'ETag: " + etag + "\\r' > .validatestring && " + mine, 1,
         ".validatestring\ninstallagent\n"},
        // Other lines: a download follows, whose ETag line must go nowhere.
        {"a link to the victim's file", "ln -s '" + victims_file + "' .validatestring && " + mine,
         2, ".validatestring\ninstallagent\n"},
        {"no validation file, in a directory anyone can write", "chmod 777 .", 2,
         "installagent\n"},
        // Here the victim could remove the line: it must still be left.
        {"another line, in a directory anyone can write",
         "chmod 777 . && printf 'ETag: \"other\"\\r' > .validatestring && " + mine, 2,
         ".validatestring\ninstallagent\n"},
    };
    for (const auto& c : cases) {
        // The run unpacks beside the installer file: nothing of the last
        // row's may stay there.
        sh("rm -rf /tmp/.corvid /tmp/stage '" + inst.bin + "'/*");
        std::unique_ptr<FullTmp> full;
        // The attacker's tree: its own start script and validation file,
        // renamed to /tmp/.corvid while the victim waits for the HEAD.
        const std::string cache = "/tmp/stage/.corvid/app_installer_cache/V2044k/tux64/";
        HeldBackServer upstream(etag, [&] {
            full->free(20);
            sh("mkdir -p '" + cache + "installagent' && "
               "printf 'echo attacker > \"$AGENT_RECORD.marker\"\\n' > '" + cache + "installagent/install' && "
               "chown -hR " + ATTACKER + " /tmp/stage && chmod -R go-w /tmp/stage && "
               "cd '" + cache + "' && " + c.plant + " && mv /tmp/stage/.corvid /tmp/.corvid");
        });
        HttpsServer server("location = /held.zip {\n  proxy_pass http://127.0.0.1:" +
                           std::to_string(upstream.port()) + ";\n}\n");
        inst.build(server.url("held.zip"));
        // The victim's output goes beside the installer file: nothing of the
        // run may need room in /tmp.
        ProcessOptions victim;
        victim.user = VICTIM;
        victim.env["HOME"] = std::nullopt;
        add_installer_env(victim, inst);
        full = std::make_unique<FullTmp>();
        ASSERT_GT(full->size(), 20u);
        int status = wait_process(spawn_process({inst.installer}, victim, inst.bin + "/out",
                                                inst.bin + "/err"));
        full.reset();
        ProcessResult r;
        r.wait_status = status;
        r.err = read_file(inst.bin + "/err");
        EXPECT_EQ(upstream.held(), c.requests) << c.what;
        EXPECT_EQ(r.exit_code(), 255) << c.what;
        EXPECT_EQ(r.err_lines(),
                  (std::vector<std::string>{
                      "Error: The installer cache directory /tmp/.corvid is not private to the "
                      "current user. Remove it or correct its owner and permissions, then rerun "
                      "the installer.",
                      "Installation failed."}))
            << c.what;
        EXPECT_FALSE(file_exists(inst.record + ".marker")) << c.what << ": the attacker's agent ran";
        // Nothing is moved aside, created, written or removed in it.
        const std::string swapped = "/tmp/.corvid/app_installer_cache/V2044k/tux64/";
        EXPECT_EQ(run_process({"ls", "-A", swapped}).out, c.listing) << c.what;
        EXPECT_TRUE(file_exists(swapped + "installagent/install")) << c.what;
        EXPECT_EQ(read_file(victims_file), "the victim's own\n") << c.what;
    }
    umount2(inst.bin.c_str(), MNT_DETACH);
}

TEST(CacheAttack, AgentsWithReadOnlyDirectoriesAreUpdated) {
    HttpsServer server;
    Installation inst;
    inst.build(server.url("agent.zip"));
    sh("chown " + VICTIM + " '" + inst.home.path() + "' && chmod 777 '" + inst.work.path() + "'");
    ProcessOptions user;
    user.user = VICTIM;
    for (int version = 1; version <= 3; ++version) {
        // Agents unpack their files with their modes: this one has a
        // directory its owner cannot write to, and one it cannot even list.
        const std::string v = "v" + std::to_string(version);
        const std::string stage = inst.work / ("stage-" + v);
        sh("mkdir -p '" + stage + "/data/sealed' && echo x > '" + stage + "/data/file' && "
           "echo y > '" + stage + "/data/sealed/file' && "
           "printf 'echo " + v + " > \"$AGENT_RECORD.marker\"\\n' > '" + stage + "/install' && "
           "chmod 100 '" + stage + "/data/sealed' && chmod 555 '" + stage + "/data' && "
           "cd '" + stage + "' && rm -f '" + server.docroot() +
           "/agent.zip' && zip -q -r '" + server.docroot() + "/agent.zip' install data && "
           "touch -d @" + std::to_string(1700000000 + version) + " '" + server.docroot() + "/agent.zip'");
        ProcessResult r = inst.run({}, user);
        ASSERT_EQ(r.exit_code(), 0) << v << ": " << r.err;
        EXPECT_EQ(inst.agent_marker(), v);
    }
    struct stat st;
    ASSERT_EQ(stat((inst.cache_root() + "installagent/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0555u) << "the agent keeps its modes";
    EXPECT_EQ(agent_leftovers(inst.cache_root()), std::vector<std::string>{})
        << "every old agent is removed, however read-only its directories";
}
