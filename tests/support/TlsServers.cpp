/*
 * Gives TLS tests their certificates and servers by running openssl, nginx and python3. A TestPki
 * comes first, and its Issue() leaves a certificate and key as PEM files; a server takes those
 * paths, so the TestPki has to exist until the server is up. Both servers then go the same way:
 * choose a port, write a configuration or script into a work folder of their own, start the
 * process and wait until the port accepts connections. A failed start becomes an exception that
 * carries the program's log.
 */
#include "TlsServers.h"

#include <stdexcept>
#include <vector>

#include "CgiHost.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// The temporary paths of an nginx that serves as root (the same ones RealServers' origin uses).
std::string NginxPaths(const TempDir& work) {
  std::string text;
  // nginx creates these folders at start even when no request needs them, so all five are named to
  // keep it off its built-in paths.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    text += std::string("  ") + kind + "_temp_path " + work.File("tmp") + ";\n";
  return text;
}

// Connections are served one after another, and a failed handshake is logged and skipped, so the
// port probe does not use up the peer. Clearing the names keeps one client's server name out of
// the next answer. "Host {sni}" becomes "Host localhost" for a client that sent localhost; the
// length changes, so a Content-Length in the answer must count the inserted name. The "silent"
// ending holds the connection for 30 seconds before closing it.
constexpr const char* kTlsPeerScript = R"PY(
import socket, ssl, sys, time
port, cert, key, answer_file, ending, read_request = sys.argv[1:7]
answer = open(answer_file, 'rb').read()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
names = {}
def remember(connection, name, ctx):
    names['sni'] = name
context.sni_callback = remember
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', int(port)))
server.listen(8)
while True:
    raw, _ = server.accept()
    names.clear()
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except Exception as e:  # the readiness probe, or a client that refused the server
        print('handshake:', e, file=sys.stderr, flush=True)
        raw.close()
        continue
    try:
        if read_request == '1':
            data = b''
            while b'\r\n\r\n' not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        conn.sendall(answer.replace(b'{sni}', (names.get('sni') or '-').encode()))
        if ending == 'notify':
            try:
                conn.unwrap()
            except Exception:
                pass
        elif ending == 'silent':
            time.sleep(30)
    except Exception as e:
        print('script:', e, file=sys.stderr, flush=True)
    # close() sends no close-notify: the stream just ends.
    conn.close()
    raw.close()
)PY";

}  // namespace

void RunOpenssl(const std::vector<std::string>& args, const std::string& log_file) {
  RequireProgram("openssl");
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult run = RunCommand(argv, log_file, 60s);
  if (run.exit_code != 0) throw std::runtime_error("openssl failed: " + ReadFile(log_file));
}

TestPki::TestPki(CaKey key) {
  ca_ = dir_.File("ca.pem");
  ca_key_ = dir_.File("ca.key");
  // Servers' keys are elliptic-curve ones whatever the CA's: only the CA's signs certificates.
  const std::vector<std::string> new_key =
      key == CaKey::kEc
          ? std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}
          : std::vector<std::string>{"-newkey", "rsa:2048"};
  std::vector<std::string> args{"req", "-x509"};
  args.insert(args.end(), new_key.begin(), new_key.end());
  // -nodes leaves the key without a passphrase, so later signing needs no prompt. Three days
  // outlast the two that Issue() gives by default.
  args.insert(args.end(),
              {"-nodes", "-days", "3", "-subj", "/CN=Tarnwick Test CA", "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key_, "-out", ca_});
  RunOpenssl(args, dir_.File("openssl.log"));
}

// Works in two steps: a new key with a signing request, then the CA's signature on that request.
// The name is both the common name and the stem of the files, so issuing a name again replaces its
// files, and "ca" is taken by the CA itself.
TestPki::Issued TestPki::Issue(const std::string& name, const std::string& subject_alt_names,
                               int days) {
  Issued issued{dir_.File(name + ".pem"), dir_.File(name + ".key")};
  const std::string request = dir_.File(name + ".csr");
  // The extensions go to the signing step, because "x509 -req" does not by default copy those of a
  // request.
  const std::string extensions = dir_.Write(
      name + ".ext", "subjectAltName = " + subject_alt_names + "\nextendedKeyUsage = serverAuth\n");
  const std::string log = dir_.File("openssl.log");
  RunOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              "/CN=" + name, "-keyout", issued.key, "-out", request},
             log);
  RunOpenssl({"x509", "-req", "-in", request, "-CA", ca_, "-CAkey", ca_key_, "-CAcreateserial",
              "-days", std::to_string(days), "-extfile", extensions, "-out", issued.certificate},
             log);
  return issued;
}

NginxTlsOrigin::NginxTlsOrigin(const std::string& root, const NginxTlsOptions& options) {
  RequireProgram("nginx");
  port_ = options.port != 0 ? options.port : FreePort();
  std::string tls = "    ssl_certificate " + options.certificate + ";\n    ssl_certificate_key " +
                    options.key + ";\n    ssl_protocols " + options.protocols + ";\n";
  if (!options.ciphers.empty()) tls += "    ssl_ciphers \"" + options.ciphers + "\";\n";
  for (const std::string& ip : options.also_listen) {
    const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    tls += "    listen " + host + ":" + std::to_string(port_) + " ssl;\n";
  }
  // "daemon off" keeps nginx in the foreground, so the process that Process started is the one it
  // later stops.
  const std::string conf = work_.Write(
      "nginx.conf", "daemon off;\nworker_processes 1;\nerror_log " + work_.File("error.log") +
                        ";\npid " + work_.File("nginx.pid") +
                        ";\nevents {}\nhttp {\n  access_log off;\n  sendfile on;\n"
                        "  default_type application/octet-stream;\n"
                        "  types { text/html html; text/plain txt; }\n" +
                        NginxPaths(work_) + "  server {\n    listen 127.0.0.1:" +
                        std::to_string(port_) + " ssl;\n" + tls + "    root " + root + ";\n    " +
                        options.extra_locations + "\n  }\n" + options.extra_servers + "\n}\n");
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-c", conf, "-p", work_.Path()}, work_.File("stderr.log"));
  // When this throws, the destructor below does not run; the process_ member, already built, still
  // ends nginx.
  if (!WaitForPort(port_))
    throw std::runtime_error("nginx (TLS) did not come up: " + ReadFile(work_.File("error.log")) +
                             ReadFile(work_.File("stderr.log")));
}

NginxTlsOrigin::~NginxTlsOrigin() {
  process_->Stop();
}

ScriptedTlsPeer::ScriptedTlsPeer(const TestPki::Issued& certificate, const std::string& answer,
                                 Ending ending, bool read_request) {
  RequireProgram("python3");
  port_ = FreePort();
  const std::string script = work_.Write("peer.py", kTlsPeerScript);
  // The answer travels in a file because a command-line argument would end at its first NUL byte.
  const std::string answer_file = work_.Write("answer", answer);
  // These words must match the script's. It has no branch for "close", so that ending falls
  // through to the plain close() at the end of its loop.
  const char* ending_name = ending == Ending::kCloseNotify          ? "notify"
                            : ending == Ending::kCloseWithoutNotify ? "close"
                                                                    : "silent";
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"python3", script, std::to_string(port_), certificate.certificate,
                               certificate.key, answer_file, ending_name, read_request ? "1" : "0"},
      work_.File("peer.log"));
  if (!WaitForPort(port_)) throw std::runtime_error("TLS peer did not come up: " + Log());
}

ScriptedTlsPeer::~ScriptedTlsPeer() {
  process_->Stop();
}

// Can be read while the peer runs, since the script flushes each line. The port probe leaves a
// "handshake:" line of its own.
std::string ScriptedTlsPeer::Log() const {
  return ReadFile(work_.File("peer.log"));
}

}  // namespace testing_support
