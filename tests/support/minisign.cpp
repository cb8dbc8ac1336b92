/*
 * Makes minisign keys and signatures by running the minisign program, and damages such files in a
 * controlled way. Its files are text lines, some of them base64, so with_decoded_byte_flipped
 * splits the text with lines_of, decodes one line, changes a byte and puts everything together
 * again. A failing minisign becomes an exception with its error output.
 */
#include "support/minisign.h"

#include <openssl/evp.h>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

const std::string KEY_COMMENT = "untrusted comment: minisign public key ";

}  // namespace
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t lf = text.find('\n', start);
        // Without a final line feed, lf is npos and substr takes the rest of the text. "a\n\nb\n"
        // gives "a", "" and "b": an empty line counts, but nothing is added after the last line
        // feed.
        lines.push_back(text.substr(start, lf - start));
        start = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 2 bytes need 5. The resize below drops that NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        throw std::runtime_error("not base64: " + text);
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off for each trailing
    // "=": "QUI=" decodes to 3 bytes, less 1, leaving "AB".
    out.resize(static_cast<size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
    return out;
}

MinisignKeyFiles make_minisign_key(const std::string& dir, const std::string& name) {
    MinisignKeyFiles k{dir + "/" + name + ".pub", dir + "/" + name + ".key", ""};
    const ProcessResult r = run_process({"minisign", "-G", "-W", "-p", k.public_file, "-s", k.secret_file});
    if (r.exit_code() != 0)
        throw std::runtime_error("minisign -G (is Debian's minisign installed?): " + r.err);
    const std::string comment = lines_of(read_file(k.public_file)).at(0);
    // The id is whatever follows this prefix, so a differently worded comment must throw here
    // rather than yield a wrong id.
    if (comment.compare(0, KEY_COMMENT.size(), KEY_COMMENT) != 0)
        throw std::runtime_error("an unexpected key file comment: " + comment);
    k.id = comment.substr(KEY_COMMENT.size());
    return k;
}

void minisign_sign(const MinisignKeyFiles& key, const std::string& file, const std::string& signature,
                   const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file, "-m", file, "-x", signature};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ProcessResult r = run_process(argv);
    if (r.exit_code() != 0)
        throw std::runtime_error("minisign -S: " + r.err);
}

std::string with_decoded_byte_flipped(const std::string& text, size_t index, size_t at, unsigned char mask) {
    std::vector<std::string> lines = lines_of(text);
    // The at() calls throw when the line or byte does not exist, so a test cannot go on with an
    // unchanged file by mistake. The byte count stays the same, and so does the length of the
    // encoded line.
    std::string bytes = unbase64(lines.at(index));
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ mask);
    lines.at(index) = base64(bytes);
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}
