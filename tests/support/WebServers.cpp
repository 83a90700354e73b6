/*
 * Runs real web servers on loopback with the packaged example configurations, changed just enough
 * to work from a temporary folder. The functions at the end read an example, replace its installed
 * paths through Substituted() and hand the text to a server class. That class adds the port and
 * folders, writes the files and calls Start(), which launches the server and waits for its port. A
 * "{work}" mark stands in for the folder until the server object exists, and WithWork() then fills
 * it in. Text that an example was expected to hold but does not is an error, so a changed example
 * shows up as a failed test.
 */
#include "WebServers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Shell.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Marks the work folder in a configuration text until the server has one.
constexpr std::string_view kWork = "{work}";

// The search goes on from the start of the inserted path, which ends because a folder under /tmp
// does not contain the mark. With the folder /tmp/x, "unix:{work}/socket" becomes
// "unix:/tmp/x/socket".
std::string WithWork(std::string text, const TempDir& work) {
  for (size_t at = text.find(kWork); at != std::string::npos; at = text.find(kWork, at))
    text.replace(at, kWork.size(), work.Path());
  return text;
}

// Debian's lighttpd.conf before its conf-enabled/ files: the request parsing options.
std::string DebianLighttpdParseOptions() {
  const std::string debian = ReadFile("/etc/lighttpd/lighttpd.conf");
  const size_t options = debian.find("server.http-parseopts = (");
  // The block ends at a parenthesis that opens a line; an indented one inside it does not match.
  // If the start was not found, this search begins past the end and finds nothing either, so one
  // test covers both. The 2 added below takes in the line end and the parenthesis.
  const size_t options_end = debian.find("\n)", options);
  if (options == std::string::npos || options_end == std::string::npos)
    throw std::runtime_error("no server.http-parseopts in Debian's lighttpd.conf");
  return debian.substr(options, options_end + 2 - options) + "\n";
}

// lighttpd's form of settings for a program: "NAME" => "value", ...
std::string LighttpdPairs(const std::map<std::string, std::string>& environment) {
  // {A: 1, B: 2} gives "A" => "1", "B" => "2", in the map's sorted order. Values go in unescaped,
  // so they must not hold a double quote.
  std::string pairs;
  for (const auto& [name, value] : environment)
    pairs += (pairs.empty() ? "" : ", ") + ("\"" + name + "\" => \"" + value + "\"");
  return pairs;
}

}  // namespace

// An empty folder name means the examples of the source tree. Empty text counts as a missing
// example, since a server started without it would test nothing.
std::string ExampleText(const std::string& name, const std::string& folder) {
  const std::string path =
      (folder.empty() ? std::string(TARNWICK_SOURCE_DIR) + "/packaging/examples" : folder) + "/" +
      name;
  const std::string text = ReadFile(path);
  if (text.empty()) throw std::runtime_error("no example " + path);
  return text;
}

// Changes apply in order, so a later one also sees the text that earlier ones put in. Each must
// match at least once, and all its matches are replaced.
std::string Substituted(std::string text, const Changes& changes) {
  for (const auto& [from, to] : changes) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("the example holds no \"" + from + "\"");
    // Going on after the inserted text lets a replacement contain what it replaces.
    // "FcgidConnectTimeout 20" is replaced below by itself plus two more lines; a search from the
    // same position would find it again without end.
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// The port is chosen here, before the derived constructors run, because they write it into their
// configuration.
WebServer::WebServer(std::string name) : name_(std::move(name)), port_(FreePort()) {}

WebServer::~WebServer() {
  // Processes stop in the reverse of the order in which they were added.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) (*it)->Stop();
}

std::string WebServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The files are read anew at each call, so a later call also shows what the server has written
// since. Standard error comes last.
std::string WebServer::ErrorLog() const {
  std::string text;
  for (const std::string& log : logs_) text += ReadFile(log);
  return text;
}

// Derived constructors call this after writing their files. The command must keep the server in
// the foreground, or the process held here would not be the server.
void WebServer::Start(const std::vector<std::string>& argv, std::vector<std::string> logs) {
  // The logs are set before the wait, because the message of a failed start reads them through
  // ErrorLog().
  logs_ = std::move(logs);
  logs_.push_back(work_.File("stderr.log"));
  processes_.push_back(std::make_unique<Process>(argv, work_.File("stderr.log")));
  if (!WaitForPort(port_)) throw std::runtime_error(name_ + " did not come up: " + ErrorLog());
}

LighttpdServer::LighttpdServer(const std::string& conf, const std::string& cgi_dir)
    : WebServer("lighttpd") {
  RequireProgram("lighttpd");
  std::filesystem::create_directories(work_.File("htdocs"));
  std::string text =
      "server.modules = (\"mod_indexfile\", \"mod_access\", \"mod_alias\", \"mod_redirect\")\n"
      "server.document-root = \"" +
      work_.File("htdocs") +
      "\"\nserver.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) +
      "\nserver.errorlog = \"" + work_.File("error.log") + "\"\nserver.pid-file = \"" +
      work_.File("lighttpd.pid") +
      "\"\nindex-file.names = (\"index.html\")\nmimetype.assign = (\".html\" => \"text/html\")\n" +
      DebianLighttpdParseOptions();
  // "lighty-enable-mod cgi": Debian's own file, its folder moved.
  if (!cgi_dir.empty())
    text += Substituted(ReadFile("/etc/lighttpd/conf-available/10-cgi.conf"),
                        {{"/usr/lib/cgi-bin/", cgi_dir + "/"}});
  // The caller's part comes after the base settings, so a "server.modules +=" in it extends the
  // list set above.
  text += WithWork(conf, work_);
  const std::string path = work_.Write("lighttpd.conf", text);
  // breakage.log is where LighttpdCgi() sends the example's own log, so ErrorLog() shows it too.
  Start({"lighttpd", "-D", "-f", path}, {work_.File("error.log"), work_.File("breakage.log")});
}

// The first part goes at http level, where an upstream block belongs, and the second inside the
// one server block. Both may use the "{work}" mark.
NginxServer::NginxServer(const std::string& http_part, const std::string& server_part,
                         const std::string& user)
    : WebServer("nginx") {
  RequireProgram("nginx");
  // Examples include Debian's parameters by their name beside the configuration.
  std::filesystem::copy_file("/etc/nginx/fastcgi_params", work_.File("fastcgi_params"));
  const std::string tmp = work_.File("tmp");
  std::string text = "daemon off;\nuser " + user + ";\nworker_processes 1;\nerror_log " +
                     work_.File("error.log") + " notice;\npid " + work_.File("nginx.pid") +
                     ";\nevents {}\nhttp {\n  access_log off;\n  types { text/html html; }\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    text += std::string("  ") + kind + "_temp_path " + tmp + ";\n";
  text += WithWork(http_part, work_) +
          "\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n" +
          WithWork(server_part, work_) + "\n  }\n}\n";
  const std::string path = work_.Write("nginx.conf", text);
  Start({"nginx", "-c", path, "-p", work_.Path()}, {work_.File("error.log")});
}

// Builds a private copy of Debian's configuration and enables modules in it with Debian's own
// tools. The order matters: the copy is edited first, the folders and envvars must exist before
// the tools and the server use them, and the server starts last.
DebianApache::DebianApache(const std::vector<std::string>& modules, const std::string& conf,
                           const std::map<std::string, Changes>& debian_changes)
    : WebServer("apache2"), conf_dir_(work_.File("apache2")) {
  RequireProgram("apache2");
  RequireProgram("apache2ctl");
  // -a copies links as links, so an enabled module still refers to its file in mods-available
  // instead of becoming a second copy that later edits would miss.
  const ShellResult copy = RunShell("cp -a /etc/apache2 " + ShellQuote(conf_dir_) + " 2>&1", 30s);
  if (copy.exit_code != 0) throw std::runtime_error("cannot copy /etc/apache2: " + copy.output);
  // The keys are paths below the apache2 folder, such as "conf-available/serve-cgi-bin.conf".
  for (const auto& [file, changes] : debian_changes) {
    const std::string path = conf_dir_ + "/" + file;
    work_.Write("apache2/" + file, Substituted(ReadFile(path), WithWorkChanges(changes)));
  }
  // mod_fcgid, when Debian has it enabled, keeps its sockets and process table where Debian's
  // build says (/var/lib/apache2/fcgid, /run): this server's own folder instead.
  if (std::filesystem::exists(conf_dir_ + "/mods-available/fcgid.conf"))
    work_.Write("apache2/mods-available/fcgid.conf",
                Substituted(ReadFile(conf_dir_ + "/mods-available/fcgid.conf"),
                            {{"FcgidConnectTimeout 20",
                              "FcgidConnectTimeout 20\n  FcgidIPCDir " + work_.File("run/fcgid") +
                                  "\n  FcgidProcessTableFile " + work_.File("run/fcgid.shm")}}));
  for (const char* folder : {"run/socks", "run/fcgid", "lock", "log", "state"})
    std::filesystem::create_directories(work_.File(folder));
  // What apache2ctl makes for the server's user before a start.
  if (const passwd* user = ::getpwnam("www-data")) {
    // Changing the owner needs root. The result is dropped on purpose; the odd "(void)!" quiets
    // the warning about an unused result.
    for (const char* folder : {"run/socks", "run/fcgid", "lock"})
      (void)!::chown(work_.File(folder).c_str(), user->pw_uid, user->pw_gid);
  }
  // Debian's envvars with this server's folders in place of /var/run, /var/lock and /var/log.
  work_.Write("apache2/envvars",
              "unset HOME\nexport APACHE_RUN_USER=www-data\nexport APACHE_RUN_GROUP=www-data\n"
              "export APACHE_PID_FILE=" +
                  work_.File("run/apache2.pid") + "\nexport APACHE_RUN_DIR=" + work_.File("run") +
                  "\nexport APACHE_LOCK_DIR=" + work_.File("lock") +
                  "\nexport APACHE_LOG_DIR=" + work_.File("log") + "\nexport LANG=C\n");
  work_.Write("apache2/ports.conf",
              "Listen 127.0.0.1:" + std::to_string(port_) + "\nServerName localhost\n");
  std::string enable;
  for (const std::string& module : modules) enable += " " + module;
  // With the module "cgid" the first command is "a2enmod -q cgid". The example is written between
  // the two commands, since a2enconf needs its file to exist.
  for (const std::string& command : {"a2enmod -q" + enable, std::string("a2enconf -q tarnwick")}) {
    if (command.starts_with("a2enconf"))
      work_.Write("apache2/conf-available/tarnwick.conf", WithWork(conf, work_));
    const std::string output = Control(command);
    // Control() returns the text without the exit code, so failure is recognised by the word the
    // tools print.
    if (output.find("ERROR") != std::string::npos)
      throw std::runtime_error(command + ": " + output);
  }
  // Debian's configuration takes its folders from the variables in envvars, so the shell reads
  // that file first. The exec then puts apache2 in the shell's place under the same process id,
  // which lets Stop() reach the server itself.
  Start({"sh", "-c",
         ". " + ShellQuote(conf_dir_ + "/envvars") + " && exec apache2 -d " +
             ShellQuote(conf_dir_) + " -D FOREGROUND"},
        {work_.File("log/error.log")});
  // Saved as soon as the port answers, so that Warnings() judges the start and not errors that
  // later requests log.
  start_output_ = ErrorLog();
}

// Fills in only the replacement side; the text to look for stays as the caller wrote it.
Changes DebianApache::WithWorkChanges(const Changes& changes) const {
  Changes out;
  for (const auto& [from, to] : changes) out.emplace_back(from, WithWork(to, work_));
  return out;
}

// The two variables point Debian's tools at the copy and at a state folder of this server, which
// keeps the machine's own Apache setup unchanged. The arguments are left unquoted so that the
// shell splits them into words. Standard error is merged in, because callers look for messages in
// the text.
std::string DebianApache::Control(const std::string& arguments) const {
  return RunShell("APACHE_CONFDIR=" + ShellQuote(conf_dir_) + " APACHE_STATE_DIRECTORY=" +
                      ShellQuote(work_.File("state")) + " " + arguments + " 2>&1",
                  60s)
      .output;
}

std::string DebianApache::ConfigTest() const {
  return Control("apache2ctl configtest");
}

// An empty result means that neither the configuration test nor the start had anything to report.
std::string DebianApache::Warnings() const {
  std::string warnings;
  // In the configuration test every line counts except "Syntax OK"; in the start log a line needs
  // one of the marks below. A tag such as "[core:warn]" matches, "[core:notice]" does not.
  const auto keep = [&](const std::string& text, bool every_line) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without a line end is still examined.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const bool warning =
          line.find("AH00671") != std::string::npos || line.find("AH00526") != std::string::npos ||
          line.find(":warn]") != std::string::npos || line.find(":error]") != std::string::npos ||
          line.find(":crit]") != std::string::npos;
      if ((every_line && line != "Syntax OK") || warning) warnings += line + "\n";
      start = end + 1;
    }
  };
  keep(ConfigTest(), true);
  keep(start_output_, false);
  return warnings;
}

std::unique_ptr<DebianApache> ApacheCgid(const std::string& cgi_dir, const std::string& start_page,
                                         const std::string& examples) {
  // Both the example and Debian's serve-cgi-bin.conf name /usr/lib/cgi-bin, so both are moved to
  // the test's folder.
  return std::make_unique<DebianApache>(
      std::vector<std::string>{"cgid"},
      Substituted(ExampleText("apache2.conf", examples),
                  {{"/usr/lib/cgi-bin", cgi_dir}, {"/usr/share/tarnwick", start_page}}),
      std::map<std::string, Changes>{
          {"conf-available/serve-cgi-bin.conf", {{"/usr/lib/cgi-bin", cgi_dir}}}});
}

std::unique_ptr<WebServer> LighttpdCgi(const std::string& cgi_dir, const std::string& start_page,
                                       const std::string& examples,
                                       const std::map<std::string, std::string>& environment) {
  // The log path gets the "{work}" mark because the server's folder does not exist yet;
  // LighttpdServer fills it in.
  std::string conf = Substituted(ExampleText("lighttpd.conf", examples),
                                 {{"/usr/share/tarnwick", start_page},
                                  {"/var/log/lighttpd/breakage.log", "{work}/breakage.log"}});
  // Settings as the README sets them for lighttpd.
  if (!environment.empty())
    conf += "server.modules += (\"mod_setenv\")\nsetenv.add-environment = (" +
            LighttpdPairs(environment) + ")\n";
  return std::make_unique<LighttpdServer>(conf, cgi_dir);
}

// nginx starts before fcgiwrap, which works because it connects to the socket when a request comes
// and not at its own start. The function returns once both are there. Switching to www-data needs
// root.
std::unique_ptr<WebServer> NginxFcgiwrap(const std::string& cgi_dir, const std::string& start_page,
                                         const std::string& examples) {
  RequireProgram("fcgiwrap");
  auto server = std::make_unique<NginxServer>(
      "", Substituted(ExampleText("nginx.conf", examples),
                      {{"/usr/lib/cgi-bin", cgi_dir},
                       {"/usr/share/tarnwick", start_page},
                       {"unix:/run/fcgiwrap.socket", "unix:{work}/fcgiwrap/socket"}}));
  // fcgiwrap as Debian's unit runs it: as www-data, on a socket of that user, and with -f, which
  // passes the programs' standard error to nginx's error log.
  const std::string folder = server->Work().File("fcgiwrap");
  std::filesystem::create_directories(folder);
  // fcgiwrap creates its socket in this folder after the change of user, so that user must be able
  // to write here.
  if (const passwd* user = ::getpwnam("www-data"))
    (void)!::chown(folder.c_str(), user->pw_uid, user->pw_gid);
  const std::string socket = folder + "/socket";
  server->Keep(std::make_unique<Process>(
      std::vector<std::string>{"setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups",
                               "fcgiwrap", "-f", "-c", "2", "-s", "unix:" + socket},
      server->Work().File("fcgiwrap.log")));
  // Waits for the socket file for at most 500 times 20 ms, about 10 seconds. The check after the
  // loop tells success from a timeout.
  for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(20ms);
  if (::access(socket.c_str(), F_OK) != 0)
    throw std::runtime_error("fcgiwrap did not come up: " +
                             ReadFile(server->Work().File("fcgiwrap.log")));
  return server;
}

// The example is in two files because an upstream block cannot stand inside a server block. Only
// nginx is started here; the program behind the socket is the caller's to run.
std::unique_ptr<WebServer> NginxResident(const std::string& socket) {
  return std::make_unique<NginxServer>(
      Substituted(ExampleText("nginx-resident-upstream.conf"), {{kResidentSocket, socket}}),
      ExampleText("nginx-resident.conf"));
}

std::unique_ptr<DebianApache> ApacheProxyFcgi(const std::string& socket) {
  return std::make_unique<DebianApache>(
      std::vector<std::string>{"proxy_fcgi"},
      Substituted(ExampleText("apache2-proxy-fcgi.conf"), {{kResidentSocket, socket}}));
}

std::unique_ptr<LighttpdServer> LighttpdFastcgi(
    const std::string& program, const std::map<std::string, std::string>& environment) {
  Changes changes = {{kInstalledProgram, program},
                     {"/run/lighttpd/tarnwick.sock", "{work}/tarnwick.sock"}};
  // The given settings replace the example's whole list. {TARNWICK_TIMEOUT: 5} gives (
  // "TARNWICK_TIMEOUT" => "5" ), while a map without that name drops the 60. With no settings the
  // example's list stays.
  if (!environment.empty())
    changes.emplace_back("( \"TARNWICK_TIMEOUT\" => \"60\" )",
                         "( " + LighttpdPairs(environment) + " )");
  return std::make_unique<LighttpdServer>(
      Substituted(ExampleText("lighttpd-fastcgi.conf"), changes));
}

std::unique_ptr<DebianApache> ApacheFcgid(const std::string& program,
                                          const std::map<std::string, std::string>& environment) {
  // Checked first, so that the error names the package to install.
  if (!std::filesystem::exists("/usr/lib/apache2/modules/mod_fcgid.so"))
    throw std::runtime_error("mod_fcgid is missing (libapache2-mod-fcgid)");
  Changes changes = {{kInstalledProgram, program}};
  // Each setting becomes a line of its own: {A: 1, B: 2} gives "FcgidInitialEnv A 1" and
  // "FcgidInitialEnv B 2" in place of the example's single line.
  if (!environment.empty()) {
    std::string lines;
    for (const auto& [name, value] : environment)
      lines += (lines.empty() ? "" : "\n") + ("FcgidInitialEnv " + name + " " + value);
    changes.emplace_back("FcgidInitialEnv TARNWICK_TIMEOUT 60", lines);
  }
  return std::make_unique<DebianApache>(std::vector<std::string>{"fcgid"},
                                        Substituted(ExampleText("apache2-fcgid.conf"), changes));
}

}  // namespace testing_support
