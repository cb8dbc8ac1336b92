// The real servers the installer is tested against, as Debian 12 packages
// them: how each is configured as a download server (or, for squid, as the
// proxy), and how its access log reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "servers/server_instance.h"

// A download server. Its instance serves @DOCROOT@ over https on @PORT@,
// answers /moved.zip with a 302 to /agent.zip and /forbidden.zip with a 403
// (a rule of its own, or the file's mode 000 where the server reads files
// as an unprivileged user), and logs every request.
struct OriginServer {
    ServerSetup setup;
    std::string protocol;  // that the installer ends up speaking: "HTTP/2", "HTTP/1.1"
    // One line of its access log as "METHOD /path STATUS PROTOCOL" (the
    // protocol as "HTTP/2" or "HTTP/1.1"), or nothing for a line that is no
    // request of a client (lighttpd logs the HTTP/2 preface).
    std::optional<std::string> (*request_of)(const std::string& line);
    // The zip is published with its gzip beside it (agent.zip.gz), which
    // the server sends instead, encoded.
    bool gzip_beside = false;
};

// Apache (HTTP/2 with mod_deflate, and HTTP/1.1), Caddy, lighttpd, h2o and
// nginx (also with gzip_static always), each under a name fit for a test
// name.
std::vector<std::pair<std::string, OriginServer>> origin_servers();

// squid as a forward proxy allowing CONNECT to @ORIGIN_PORT@ only, on two
// ports (@PORT@ and @PORT2@), logging "LOCAL_PORT METHOD URL STATUS" per
// transaction to access.log.
ServerSetup squid_setup();

// nginx serving @DOCROOT@ over plain http on @PORT@, one origin behind a
// balancer, logging "METHOD /path STATUS" per request to access.log.
ServerSetup nginx_origin_setup();

// haproxy terminating TLS on @PORT@ (HTTP/2 and HTTP/1.1) with the
// certificate and key in @PEM@, balancing each request round-robin over
// two origins, @ORIGIN_A@ then @ORIGIN_B@.
ServerSetup haproxy_setup();

// The requests of a log (its lines through request_of, in order).
std::vector<std::string> requests_in(const std::string& log, const OriginServer& server);
