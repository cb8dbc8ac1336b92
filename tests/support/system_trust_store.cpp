/*
 * Rearranges the certificate places below /etc for one test by mounting over them. One constructor
 * empties them and makes placeholder files; the other either empties them or binds an altered copy
 * over the certificate directory. Order matters: the machine's bundle is read before a mount can
 * hide it, and the copy is arranged before it is bound.
 */
#include "support/system_trust_store.h"

#include <openssl/x509.h>
#include <stdexcept>
#include <unistd.h>

#include "agent/download/trust_store.h"
#include "support/https_server.h"
#include "support/process.h"

namespace {

const std::string SYSTEM_DIR = "/etc/ssl/certs";
const std::string SYSTEM_BUNDLE = SYSTEM_DIR + "/ca-certificates.crt";
const std::string ELSEWHERE_BUNDLE = "/etc/ssl/ca-bundle.pem";  // openSUSE's, outside the directory

// The PEM file each name of MachineStore::bundle stands for; this machine's
// bundle is read before anything is mounted over it.
std::string pem_of(const std::string& name, const std::string& machine_bundle) {
    if (name == "machine")
        return machine_bundle;
    if (name == "ca")
        return read_file(test_ca_file());
    if (name == "rogue")
        return read_file(untrusted_server_certificate());
    if (name == "no certificate")
        return read_file(pem_without_certificate());
    throw std::runtime_error("no such part of a bundle: " + name);
}

// The directory a link resolves to, whether or not it exists yet.
std::string resolved(const std::string& path) {
    // With -m any component may be missing; the newline readlink prints is cut off.
    ProcessResult r = run_process({"readlink", "-m", path});
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

std::string test_ca_link_name() {
    // OpenSSL looks a CA up by its subject hash, eight hex digits, with .0 for the first
    // certificate of that hash.
    const std::string hash = run_process({"openssl", "x509", "-hash", "-noout", "-in", test_ca_file()}).out;
    return hash.substr(0, 8) + ".0";
}

void SystemTrustStore::empty_system_dirs() {
    mounts_.tmpfs("/etc/ssl");
    if (access("/etc/pki", F_OK) == 0)
        mounts_.tmpfs("/etc/pki");
}

void SystemTrustStore::make_file(const StoreFile& file) const {
    sh("mkdir -p \"$(dirname '" + file.path + "')\"");
    // Returns before the chmod, which would follow the link and fail on its missing target.
    if (file.kind == StoreFile::Dangling) {
        sh("ln -s /nonexistent.pem '" + file.path + "'");
        return;
    }
    write_file(file.path, "a certificate\n");
    sh(std::string("chmod ") + (file.kind == StoreFile::RootOnly ? "600" : "644") + " '" + file.path + "'");
}

SystemTrustStore::SystemTrustStore(const std::vector<StoreFile>& files) {
    empty_system_dirs();
    for (const StoreFile& f : files)
        make_file(f);
}

void SystemTrustStore::copy_directory(MachineStore::Directory directory) const {
    // The /. copies the contents rather than the directory itself, and -a keeps links as links.
    if (directory == MachineStore::Machine)
        sh("cp -a " + SYSTEM_DIR + "/. '" + copy_.path() + "'");
    else
        write_file(copy_ / "README", "no certificate\n");
}

void SystemTrustStore::hash_test_ca_into(const std::string& dir) {
    // The default directory may be a link into /etc/ssl, which has just been emptied, so the
    // target is resolved and made before it can serve as a mount point.
    const std::string target = resolved(dir);
    sh("mkdir -p '" + target + "'");
    mounts_.tmpfs(target);
    sh("cp '" + test_ca_file() + "' '" + target + "/" + test_ca_link_name() + "'");
    // A readable bundle could supply the trust instead of the hashed directory, so the setup stops
    // here rather than let the test pass for the wrong reason.
    for (const std::string& bundle : CA_BUNDLE_CANDIDATES)
        if (access(bundle.c_str(), R_OK) == 0)
            throw std::runtime_error("a bundle is still readable: " + bundle);
    if (access(X509_get_default_cert_file(), R_OK) == 0)
        throw std::runtime_error("the TLS library's own bundle is still readable");
}

SystemTrustStore::SystemTrustStore(const MachineStore& store) {
    // Read whatever the store asks for, so a machine without this bundle makes the constructor
    // throw in every case.
    const std::string machine_bundle = read_file(SYSTEM_BUNDLE);
    std::string bundle;
    for (const std::string& part : store.bundle)
        bundle += pem_of(part, machine_bundle);
    if (store.directory == MachineStore::None) {
        empty_system_dirs();
        if (!store.bundle.empty())
            write_file(ELSEWHERE_BUNDLE, bundle);
        if (store.ca_in_tls_default_dir)
            hash_test_ca_into(X509_get_default_cert_dir());
        return;
    }
    if (access("/etc/pki", F_OK) == 0)
        mounts_.tmpfs("/etc/pki");
    copy_directory(store.directory);
    if (store.ca_link)
        sh("ln -s '" + test_ca_file() + "' '" + copy_ / test_ca_link_name() + "'");
    // The copied bundle may be a link; removing it makes write_file create a new file instead of
    // writing through to the target. With an empty store.bundle this also leaves the directory
    // without one.
    unlink((copy_ / "ca-certificates.crt").c_str());
    if (!store.bundle.empty())
        write_file(copy_ / "ca-certificates.crt", bundle);
    mounts_.bind(copy_.path(), SYSTEM_DIR);
}
