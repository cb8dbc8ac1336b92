#include "agent/cached_agent.h"

#include <cstdlib>

#include "agent/cache/agent_dirs.h"
#include "agent/cache/cache_access.h"
#include "agent/cache/etag_record.h"
#include "agent/cache/key_record.h"
#include "agent/download/transfer.h"
#include "host/paths.h"

namespace {

// The URL the agent is downloaded from: the environment's, when set.
std::string chosen_url(const std::string& url) {
    const char* override_url = std::getenv("KZ_INTERNAL_INSTALL_AGENT_URL");
    return override_url ? override_url : url;
}

// Whether the cached agent is current: its line is the server's and, for an
// installer file that carries keys, one of them vouched for it.
bool cached_agent_current(const std::string& root, const std::string& etag,
                          const std::vector<AgentKey>& keys) {
    return !cached_agent_dir().empty() && stored_etag_matches(root, etag) &&
           (keys.empty() || key_record_vouches(root, keys));
}

// The old agent goes before any byte of the new one arrives, and its
// validation line with it, first: so the file never describes an agent
// other than the one in place, also when this download brings no line or
// fails. The agent is moved aside: a rename works whatever it holds, so the
// new agent's place is always free. Only in a cache that keeps to the trust
// rule: a foreign one is refused when the agent is taken, untouched.
void retire_cached_agent(const std::string& root) {
    if (check_cache_path(root).trust != CacheTrust::Private)
        return;
    forget_etag(root);
    forget_key_record(root);
    retire_agent_dir(root);
}

// Stores the new agent's line and, when a key vouched for it, that key's
// id; the key record first: a line without it costs a keyed run a
// download, never the other way round. Checked again at the moment of use:
// a cache swapped in while the server was asked is refused when the agent
// is taken, and nothing may be written into it before that.
void record_new_agent(const std::string& root, const std::string& etag, const std::string& key_id) {
    if (check_cache_path(root).trust != CacheTrust::Private)
        return;
    if (!key_id.empty())
        store_key_record(root, key_id);
    store_etag(root, etag);
}

}  // namespace

bool download_install_agent(const std::string& destination, const std::string& url,
                            ReportFn report, const std::vector<AgentKey>& keys) {
    // Only a file that carries keys has its zip checked as it is written.
    AgentTransfer transfer;
    std::string head_etag;
    if (!transfer.open(destination, chosen_url(url), !keys.empty(), report) ||
        !transfer.head(head_etag, report))
        return false;

    const std::string root = cache_root();
    if (cached_agent_current(root, head_etag, keys))
        return true;
    retire_cached_agent(root);
    std::string get_etag;
    if (!transfer.get(get_etag, report))
        return false;
    // The line of the response whose body was written: behind a balancer
    // or a CDN the HEAD may have reached another copy of the zip, and its
    // line stored beside this body would keep the agent for good.
    const std::string etag = get_etag.empty() ? head_etag : get_etag;

    // The new line is recorded only for a body that is all on disk, and,
    // with keys, signed with one of them.
    std::string key_id;
    if (!keys.empty() && !transfer.verify_signature(keys, key_id, report))
        return false;
    transfer.finish();
    record_new_agent(root, etag, key_id);
    return true;
}
