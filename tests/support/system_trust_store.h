// The system's trust store as the installer finds it with no SSL_* variable,
// replaced for one test by mounts in the test process's own mount namespace
// (undone when the object goes): either files made up to show which store
// is chosen, or this machine's real store changed as a download needs it.
#pragma once

#include <string>
#include <vector>

#include "support/scoped.h"
#include "support/temp_dir.h"

// A file of a made-up store: its path (below /etc/ssl or /etc/pki), and
// whether it is a file every user may read, one only root may read, or a
// link to a file that is not there.
struct StoreFile {
    enum Kind { Readable, RootOnly, Dangling };
    std::string path;
    Kind kind = Readable;
};

// What a download finds: the machine's real certificates, arranged.
struct MachineStore {
    // The hashed directory /etc/ssl/certs: none at all (/etc/ssl empty),
    // one without hash links, or a copy of this machine's, its links as they
    // are.
    enum Directory { None, WithoutLinks, Machine };
    Directory directory = Machine;
    bool ca_link = false;  // the test CA's hash link added to the directory
    // What the bundle holds, in order, each a PEM file: "machine" (this
    // machine's bundle), "ca" (the test CA), "rogue" (the untrusted
    // listener's certificate), "no certificate" (a PEM file that holds none:
    // loading the bundle fails). None: no bundle. With no directory the
    // bundle lies at openSUSE's place, /etc/ssl/ca-bundle.pem, else at
    // Debian's in the directory.
    std::vector<std::string> bundle;
    // The test CA, hashed, in the TLS library's compiled-in directory
    // (wherever its links lead), and no bundle readable anywhere.
    bool ca_in_tls_default_dir = false;
};

class SystemTrustStore {
public:
    // /etc/ssl (and /etc/pki) emptied, then files made there, each holding
    // "a certificate".
    explicit SystemTrustStore(const std::vector<StoreFile>& files);
    // The machine's store arranged as store says.
    explicit SystemTrustStore(const MachineStore& store);
    SystemTrustStore(const SystemTrustStore&) = delete;
    SystemTrustStore& operator=(const SystemTrustStore&) = delete;

private:
    void empty_system_dirs();
    void make_file(const StoreFile& file) const;
    void copy_directory(MachineStore::Directory directory) const;
    void hash_test_ca_into(const std::string& dir);

    TempDir copy_;          // a copy of the machine's directory, bound over it
    ScopedMounts mounts_;   // undone before the copy goes
};

// The name of the test CA's link in a hashed directory ("5ad8a5d6.0").
std::string test_ca_link_name();
