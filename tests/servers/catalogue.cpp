#include "servers/catalogue.h"

#include <sstream>

namespace {

const std::string APACHE_MODULES = "/usr/lib/apache2/modules";

// Apache with Debian's modules, run as its packaged user www-data (which
// cannot read the mode-000 /forbidden.zip: a 403). The log format is set
// alike for every server: method, path, status, protocol.
std::string apache_config(const std::string& protocols, bool deflate) {
    std::string modules;
    for (const char* m : {"mpm_event", "authz_core", "alias", "mime", "ssl", "http2", "filter",
                          "deflate"})
        modules += std::string("LoadModule ") + m + "_module " + APACHE_MODULES + "/mod_" + m +
                   ".so\n";
    return modules + R"(ServerRoot @DIR@
ServerName 127.0.0.1
Listen 127.0.0.1:@PORT@
PidFile @DIR@/httpd.pid
DefaultRuntimeDir @DIR@
Mutex file:@DIR@
ErrorLog @DIR@/error.log
TypesConfig /etc/mime.types
User www-data
Group www-data
LogFormat "%m %U %>s %H" req
CustomLog @DIR@/access.log req
Protocols )" + protocols + R"(
SSLEngine on
SSLCertificateFile @CERT@
SSLCertificateKeyFile @KEY@
DocumentRoot @DOCROOT@
<Directory @DOCROOT@>
  Require all granted
</Directory>
Redirect 302 /moved.zip /agent.zip
)" + (deflate ? "AddOutputFilterByType DEFLATE application/zip application/octet-stream\n" : "");
}

ServerSetup apache(const std::string& name, const std::string& protocols, bool deflate) {
    return {name, "apache2",
            {"/usr/sbin/apache2", APACHE_MODULES + "/mod_http2.so"},
            "httpd.conf", apache_config(protocols, deflate),
            {"/usr/sbin/apache2", "-DFOREGROUND", "-f", "@DIR@/httpd.conf"}, {}, "", 1};
}

// Caddy's admin endpoint off, no automatic HTTPS (the test CA's
// certificate instead), and neither state nor autosaved configuration
// outside the instance's directory. HTTP/3 is left out: the installer
// speaks TCP only. Caddy runs as root here, so the 403 is a rule.
const char* const CADDY_CONFIG = R"({
	admin off
	auto_https off
	servers {
		protocols h1 h2
	}
}
https://127.0.0.1:@PORT@ {
	tls @CERT@ @KEY@
	log {
		output file @DIR@/access.log
		format json
	}
	redir /moved.zip /agent.zip 302
	respond /forbidden.zip 403
	root * @DOCROOT@
	file_server
}
)";

ServerSetup caddy() {
    return {"Caddy", "caddy", {"/usr/bin/caddy"}, "Caddyfile", CADDY_CONFIG,
            {"/usr/bin/caddy", "run", "--config", "@DIR@/Caddyfile", "--adapter", "caddyfile"},
            {{"HOME", "@DIR@"}, {"XDG_DATA_HOME", "@DIR@"}, {"XDG_CONFIG_HOME", "@DIR@"}}, "", 1};
}

// lighttpd opens its logs after dropping privileges, so it runs as root
// here (no server.username), and the 403 is a rule. It holds the lines of a
// log file back for up to four seconds; a piped logger gets each at once.
// Its stat cache would answer a HEAD right after a new zip is published
// with the old zip's ETag (that run keeps the old agent, a later one
// fetches the new): off, so that each run sees the zip as published.
const char* const LIGHTTPD_CONFIG = R"(server.modules = ("mod_openssl", "mod_access", "mod_redirect", "mod_accesslog")
server.bind = "127.0.0.1"
server.port = @PORT@
server.document-root = "@DOCROOT@"
server.pid-file = "@DIR@/lighttpd.pid"
server.errorlog = "@DIR@/error.log"
server.stat-cache-engine = "disable"
ssl.engine = "enable"
ssl.pemfile = "@CERT@"
ssl.privkey = "@KEY@"
accesslog.filename = "|/bin/cat >> @DIR@/access.log"
accesslog.format = "%m %U %>s %H"
url.redirect = ("^/moved\.zip$" => "/agent.zip")
url.redirect-code = 302
$HTTP["url"] == "/forbidden.zip" { url.access-deny = ("") }
mimetype.assign = (".zip" => "application/zip")
)";

ServerSetup lighttpd() {
    return {"lighttpd", "lighttpd and lighttpd-mod-openssl",
            {"/usr/sbin/lighttpd", "/usr/lib/lighttpd/mod_openssl.so"}, "lighttpd.conf",
            LIGHTTPD_CONFIG, {"/usr/sbin/lighttpd", "-D", "-f", "@DIR@/lighttpd.conf"}, {}, "", 1};
}

// h2o drops to www-data before it writes its pid file: the instance's
// directory is given to that user, and the mode-000 file gives the 403.
// No OCSP stapling for the test certificate.
const char* const H2O_CONFIG = R"(pid-file: @DIR@/h2o.pid
error-log: @DIR@/error.log
user: www-data
listen:
  host: 127.0.0.1
  port: @PORT@
  ssl:
    certificate-file: @CERT@
    key-file: @KEY@
    ocsp-update-interval: 0
hosts:
  default:
    access-log:
      path: @DIR@/access.log
      format: "%m %U %s %H"
    paths:
      /moved.zip:
        redirect:
          status: 302
          url: /agent.zip
      /:
        file.dir: @DOCROOT@
)";

ServerSetup h2o() {
    return {"h2o", "h2o", {"/usr/bin/h2o"}, "h2o.conf", H2O_CONFIG,
            {"/usr/bin/h2o", "-c", "@DIR@/h2o.conf"}, {}, "www-data", 1};
}

// nginx over HTTP/2; its workers run as nobody, which cannot read the
// mode-000 file.
const char* const NGINX_CONFIG = R"(daemon off;
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log;
events { worker_connections 64; }
http {
  log_format req '$request_method $uri $status $server_protocol';
  access_log @DIR@/access.log req;
  types { application/zip zip; }
  server {
    listen 127.0.0.1:@PORT@ ssl http2;
    ssl_certificate @CERT@;
    ssl_certificate_key @KEY@;
    root @DOCROOT@;
    location = /moved.zip { return 302 /agent.zip; }
  }
}
)";

ServerSetup nginx(const std::string& name, const std::string& config) {
    return {name, "nginx-light", {"/usr/sbin/nginx"}, "nginx.conf", config,
            {"/usr/sbin/nginx", "-p", "@DIR@", "-c", "@DIR@/nginx.conf"}, {}, "", 1};
}

// The same nginx sending agent.zip.gz for agent.zip, encoded, whatever the
// client accepts: what an installer gets from a server set up for browsers.
std::string nginx_gzip_static_config() {
    std::string config = NGINX_CONFIG;
    const std::string root = "    root @DOCROOT@;\n";
    config.replace(config.find(root), root.size(), root + "    gzip_static always;\n");
    return config;
}

const char* const NGINX_ORIGIN_CONFIG = R"(daemon off;
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log;
events { worker_connections 64; }
http {
  log_format req '$request_method $uri $status';
  access_log @DIR@/access.log req;
  types { application/zip zip; }
  server {
    listen 127.0.0.1:@PORT@;
    root @DOCROOT@;
  }
}
)";

// In the foreground (-db); each request goes to the next origin in turn,
// also on a connection kept alive.
const char* const HAPROXY_CONFIG = R"(defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend downloads
  bind 127.0.0.1:@PORT@ ssl crt @PEM@ alpn h2,http/1.1
  default_backend origins
backend origins
  balance roundrobin
  server a 127.0.0.1:@ORIGIN_A@
  server b 127.0.0.1:@ORIGIN_B@
)";

// squid drops to its user proxy before it opens its logs. It must not wait
// for clients when told to stop, and needs neither the pinger nor a netdb.
const char* const SQUID_CONFIG = R"(http_port 127.0.0.1:@PORT@
http_port 127.0.0.1:@PORT2@
pid_filename @DIR@/squid.pid
cache_log @DIR@/cache.log
logformat tunnel %>lp %rm %ru %>Hs
access_log stdio:@DIR@/access.log tunnel
cache_store_log none
coredump_dir @DIR@
netdb_filename none
pinger_enable off
visible_hostname test-proxy
shutdown_lifetime 0 seconds
acl loopback src 127.0.0.1
acl origin port @ORIGIN_PORT@
acl CONNECT method CONNECT
http_access deny CONNECT !origin
http_access allow loopback
http_access deny all
cache deny all
)";

// "METHOD /path STATUS PROTOCOL" as most servers are told to log it, with
// HTTP/2 written one way; the HTTP/2 connection preface ("PRI *") that
// lighttpd logs is no request.
std::optional<std::string> plain_request(const std::string& line) {
    std::istringstream in(line);
    std::string method, path, status, protocol;
    if (!(in >> method >> path >> status >> protocol) || method == "PRI")
        return std::nullopt;
    if (protocol == "HTTP/2.0")
        protocol = "HTTP/2";
    return method + " " + path + " " + status + " " + protocol;
}

// The value of "key": in a line of Caddy's JSON log (the first one: the
// request's own fields come before its TLS details), unquoted.
std::string json_field(const std::string& line, const std::string& key) {
    const std::string needle = "\"" + key + "\":";
    size_t at = line.find(needle);
    if (at == std::string::npos)
        return "";
    at += needle.size();
    if (line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
    }
    return line.substr(at, line.find_first_of(",}", at) - at);
}

std::optional<std::string> caddy_request(const std::string& line) {
    if (line.find("\"handled request\"") == std::string::npos)
        return std::nullopt;
    return plain_request(json_field(line, "method") + " " + json_field(line, "uri") + " " +
                         json_field(line, "status") + " " + json_field(line, "proto"));
}

}  // namespace

std::vector<std::pair<std::string, OriginServer>> origin_servers() {
    return {
        {"apache_http2_deflate", {apache("Apache", "h2 http/1.1", true), "HTTP/2", plain_request}},
        {"apache_http1", {apache("Apache", "http/1.1", false), "HTTP/1.1", plain_request}},
        {"caddy", {caddy(), "HTTP/2", caddy_request}},
        {"lighttpd", {lighttpd(), "HTTP/2", plain_request}},
        {"h2o", {h2o(), "HTTP/2", plain_request}},
        {"nginx", {nginx("nginx", NGINX_CONFIG), "HTTP/2", plain_request}},
        {"nginx_gzip_static",
         {nginx("nginx (gzip_static always)", nginx_gzip_static_config()), "HTTP/2", plain_request,
          true}},
    };
}

ServerSetup squid_setup() {
    return {"squid", "squid", {"/usr/sbin/squid"}, "squid.conf", SQUID_CONFIG,
            {"/usr/sbin/squid", "-N", "-f", "@DIR@/squid.conf"}, {}, "proxy", 2};
}

ServerSetup nginx_origin_setup() {
    return nginx("nginx (origin)", NGINX_ORIGIN_CONFIG);
}

ServerSetup haproxy_setup() {
    return {"haproxy", "haproxy", {"/usr/sbin/haproxy"}, "haproxy.cfg", HAPROXY_CONFIG,
            {"/usr/sbin/haproxy", "-db", "-f", "@DIR@/haproxy.cfg"}, {}, "", 1};
}

std::vector<std::string> requests_in(const std::string& log, const OriginServer& server) {
    std::vector<std::string> found;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (std::optional<std::string> request = server.request_of(line))
            found.push_back(*request);
    return found;
}
