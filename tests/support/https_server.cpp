#include "support/https_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "support/process.h"

namespace {

// The test CA and the certificates it signs, made once per test process in
// its private /tmp.
const std::string CERT_DIR = "/tmp/test-ca";

void make_certificates() {
    static bool made = false;
    if (made)
        return;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    sh("mkdir -p -m 755 '" + CERT_DIR + "' && cd '" + CERT_DIR + "' && "
       "openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=bt-test-ca"
       " 2>/dev/null && "
       "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
       " 2>/dev/null && "
       "printf 'subjectAltName=IP:127.0.0.1,DNS:" + TEST_SERVER_NAME +
       "\\nbasicConstraints=CA:FALSE\\n' > ext && "
       "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
       " -out server.crt -days 2 -extfile ext 2>/dev/null && "
       "openssl req -x509" + ec + " -keyout rogue.key -out rogue.crt -days 2"
       " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null && "
       "chmod 644 *.crt");
    made = true;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
        s.replace(i, from.size(), to);
    return s;
}

// How long an nginx may take to come up, and how long one look at a
// listener may take: one that never answers (another test's silent peer on
// a port taken meanwhile) must not hold the start-up.
constexpr auto START_TIMEOUT = std::chrono::seconds(30);
constexpr long LOOK_TIMEOUT_MS = 1000;

// The path every server block of an instance answers with its nonce.
const std::string INSTANCE_PATH = ".instance";

std::string random_nonce() {
    std::random_device random;
    char nonce[17];
    std::snprintf(nonce, sizeof nonce, "%08x%08x", random(), random());
    return nonce;
}

size_t append_body(char* data, size_t size, size_t nitems, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * nitems);
    return size * nitems;
}

// The file's text, or "" when it was never written (nginx that stops while
// reading its configuration writes to its standard error only).
std::string read_if_present(const std::string& path) {
    return file_exists(path) ? read_file(path) : "";
}

}  // namespace

const std::string TEST_SERVER_NAME = "downloads.installer.test";

// A port the kernel just gave out and took back: free unless someone takes
// it before the server binds it. Another test's listener may take it
// meanwhile (the ports come from the range every bind to port 0 draws
// from): a server started on it must make sure it answers there itself.
int free_loopback_port() {
    return LoopbackListener().port();
}

bool loopback_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

LoopbackListener::LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0)
        close(fd_);
}

std::string test_ca_file() {
    return CERT_DIR + "/ca.crt";
}

std::string fetch_body(const std::string& url, bool verify) {
    std::string body;
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h)
        return "";
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, test_ca_file().c_str());
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, LOOK_TIMEOUT_MS);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    long code = 0;
    if (curl_easy_perform(h.get()) != CURLE_OK ||
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200)
        return "";
    return body;
}

namespace {

// A file of the test CA's directory, made with it.
std::string certificate_file(const std::string& name) {
    make_certificates();
    return CERT_DIR + "/" + name;
}

}  // namespace

std::string test_server_certificate() { return certificate_file("server.crt"); }
std::string test_server_key() { return certificate_file("server.key"); }
std::string untrusted_server_certificate() { return certificate_file("rogue.crt"); }
std::string pem_without_certificate() { return certificate_file("server.csr"); }

HttpsServer::HttpsServer(const std::string& extra, const std::function<int()>& pick_port)
    : nonce_(random_nonce()) {
    make_certificates();
    sh("mkdir -p '" + docroot() + "' && chmod 755 '" + docroot() + "'");
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = pick_port();
        http_port_ = pick_port();
        untrusted_port_ = pick_port();
        write_config(extra);
        const std::string r = root_.path();
        ProcessOptions opts;
        pid_ = spawn_process({"/usr/sbin/nginx", "-p", r, "-c", r + "/nginx.conf"}, opts,
                             r + "/nginx.out", r + "/nginx.err");
        if (started())
            return;
        pid_ = -1;
    }
    // What the last attempt left in nginx's logs says why.
    throw std::runtime_error("nginx did not start: " + read_if_present(root_ / "error.log") +
                             read_if_present(root_ / "nginx.err"));
}

void HttpsServer::write_config(const std::string& extra) const {
    const std::string r = root_.path();
    const std::string certs = CERT_DIR;
    std::string body = replace_all(extra, "@PORT@", std::to_string(port_));
    body = replace_all(body, "@HTTP_PORT@", std::to_string(http_port_));
    body = replace_all(body, "@DOCROOT@", docroot());
    // In every server block: the answer that tells this instance from
    // another server on the same port, left out of the access log.
    const std::string instance = "    location = /" + INSTANCE_PATH + " { access_log off; return 200 \"" +
                                 nonce_ + "\"; }\n";
    std::ofstream conf(root_ / "nginx.conf", std::ios::trunc);
    conf << "daemon off;\nworker_processes 1;\npid " << r << "/nginx.pid;\n"
         << "error_log " << r << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format req '$request_method $uri $status';\n"
         << "  log_format req_http 'http $request_method $uri $status';\n"
         << "  access_log " << r << "/access.log req;\n"
         << "  default_type application/octet-stream;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << certs << "/server.crt;\n"
         << "    ssl_certificate_key " << certs << "/server.key;\n"
         << "    root " << docroot() << ";\n"
         << instance << body << "\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n"
         << "    access_log " << r << "/access.log req_http;\n"
         << "    root " << docroot() << ";\n"
         << instance << "  }\n"
         << "  server {\n    listen 127.0.0.1:" << untrusted_port_ << " ssl;\n"
         << "    ssl_certificate " << certs << "/rogue.crt;\n"
         << "    ssl_certificate_key " << certs << "/rogue.key;\n"
         << "    root " << docroot() << ";\n"
         << instance << "  }\n"
         << "}\n";
}

void HttpsServer::settle() const {
    if (fetch_body(url(INSTANCE_PATH)) != nonce_)
        throw std::runtime_error("the test server does not answer");
}

bool HttpsServer::answers_on_every_port() const {
    return fetch_body(url(INSTANCE_PATH)) == nonce_ &&
           fetch_body(http_url(INSTANCE_PATH)) == nonce_ &&
           fetch_body(untrusted_url(INSTANCE_PATH), false) == nonce_;
}

bool HttpsServer::started() const {
    // Something accepting on the ports is not enough: a port taken by
    // another listener meanwhile accepts too, while this nginx, unable to
    // bind it, keeps the others for seconds before it gives up.
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers_on_every_port())
            return true;
        int status;
        // It died; most likely a port was taken meanwhile. Once reaped,
        // its pid may be another process's: neither killed nor waited for.
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Its workers, in its process group, go with it.
    kill(-pid_, SIGKILL);
    wait_process(pid_);
    return false;
}

HttpsServer::~HttpsServer() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    wait_process(pid_);
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string HttpsServer::named_url(const std::string& path) const {
    return "https://" + TEST_SERVER_NAME + ":" + std::to_string(port_) + "/" + path;
}

std::string HttpsServer::http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + path;
}

std::string HttpsServer::untrusted_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(untrusted_port_) + "/" + path;
}

namespace {

// nginx writes a request's log line after it has sent the response, so the
// client can be ahead of the log: wait until the log has been still for a
// while.
void wait_for_quiet_log(const std::string& path) {
    struct stat st;
    off_t last = -1;
    int still = 0;
    for (int i = 0; i < 100 && still < 5; ++i) {
        off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
        still = size == last ? still + 1 : 0;
        last = size;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::vector<std::string> HttpsServer::requests() const {
    wait_for_quiet_log(root_ / "access.log");
    std::vector<std::string> lines;
    std::ifstream in(root_ / "access.log");
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void HttpsServer::clear_requests() const {
    wait_for_quiet_log(root_ / "access.log");
    std::ofstream(root_ / "access.log", std::ios::trunc);
}

void HttpsServer::kill_workers() const {
    sh("pkill -KILL -P " + std::to_string(pid_));
}
