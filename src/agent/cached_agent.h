// Keeping the cached install agent current against the download server:
// whether the cached agent is current, and when it is not, the old agent
// and its records retired, the new zip downloaded (agent/download), checked
// and its records kept (agent/cache).
#pragma once

#include <string>
#include <vector>

#include "format/agent_keys.h"
#include "host/report.h"

// Makes the cached agent current. The URL is KZ_INTERNAL_INSTALL_AGENT_URL
// when that is set (even empty), else url. A HEAD (AgentTransfer::head)
// brings the server's ETag line. When the cached agent's start script
// exists and the validation file holds that line, returns true with
// nothing downloaded. Otherwise removes the validation file (forget_etag),
// moves the agent cache directory aside and removes it (retire_agent_dir),
// GETs the zip into destination (AgentTransfer::get) and stores the ETag
// line of the GET's final response, the one that describes the body
// written (a balancer or CDN edge may have answered the HEAD from another
// copy), or the HEAD's when the GET brought none; returns true. The old
// agent and its line go, and the new line is stored, only while
// check_cache_path of the cache root, made right before each, finds the
// cache private: a refused cache is never written.
// With keys (the installer file carries some), the agent must be signed
// with one of them: a cached agent is current only when, besides its line,
// the key record (key_record_vouches) names one of keys; and a new zip is
// checked as it is written, its signature fetched after the GET on the same
// handle (AgentTransfer::verify_signature); on any failure nothing is
// stored. Only once it verified are the key record (the verifying key's
// id) and then the line stored, under the same check of the cache. Without
// keys no key record is read or written, and the requests are those above.
// Whichever run moves the old agent aside removes its key record with its
// line.
// The destination file is removed on every way out except a completed GET
// (and, with keys, a verified signature).
// Every failure is reported through report before false is returned.
bool download_install_agent(const std::string& destination, const std::string& url,
                            ReportFn report, const std::vector<AgentKey>& keys = {});
