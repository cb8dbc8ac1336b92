// Keys and signatures made at test time by Debian's minisign, as a release
// engineer makes them.
#pragma once

#include <string>
#include <vector>

struct MinisignKeyFiles {
    std::string public_file;
    std::string secret_file;
    std::string id;  // as minisign prints it, from the public key file's comment
};

// A key pair made by `minisign -G -W` (no password) as dir/name.pub and
// dir/name.key. Throws when minisign fails or is missing.
MinisignKeyFiles make_minisign_key(const std::string& dir, const std::string& name);

// `minisign -S` of file with key and the extra arguments (-l, -t, -c),
// the signature written to signature. Throws when minisign fails.
void minisign_sign(const MinisignKeyFiles& key, const std::string& file, const std::string& signature,
                   const std::vector<std::string>& extra = {});

// text, a minisign file's lines, with the base64 line index (from 0)
// decoded, the byte at of it xor-ed with mask, and encoded again.
std::string with_decoded_byte_flipped(const std::string& text, size_t index, size_t at,
                                      unsigned char mask = 0x01);

// text's lines, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// bytes in base64, and base64 text decoded (throws when it is not base64).
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);
