// The relay's settings: every TARNWICK_* value read, validated and logged in one place, and the
// built program taking them from its environment as a web server sets it. A bad value logs one
// line naming the variable and the value (never a password) and falls back to its default,
// except the proxy, which refuses every fetch; HTTP_PROXY and friends are never read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "TestUtil.h"
#include "relay/Pages.h"
#include "relay/Settings.h"

namespace {

using namespace testing_support;
using Settings::TProxyKind;

struct Read {
  Settings::TRelaySettings settings;
  std::vector<std::string> log;
};

Read ReadFrom(const std::map<std::string, std::string>& env) {
  Read r;
  r.settings = Settings::ReadSettings(
      [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      [&r](const std::string& line) { r.log.push_back(line); });
  return r;
}

TEST(RelaySettings, DefaultsWhenUnsetOrEmpty) {
  for (const auto& env :
       {std::map<std::string, std::string>{},
        {{"TARNWICK_TIMEOUT", ""}, {"TARNWICK_PROXY", ""}, {"TARNWICK_FTP_MODE", "  "}}}) {
    const Read r = ReadFrom(env);
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.settings.TimeoutMs, 60000);
    EXPECT_EQ(r.settings.Proxy.Kind, TProxyKind::None);
    EXPECT_FALSE(r.settings.ProxyUnusable);
    EXPECT_EQ(r.settings.FtpMode, Settings::TFtpMode::Active);
    EXPECT_EQ(r.settings.Pages, Settings::TPagesLanguage::Japanese);
    EXPECT_EQ(r.settings.Retries, 3);
  }
}

TEST(RelaySettings, TrustedCAsComeThroughTheLookupAsGiven) {
  const struct {
    std::map<std::string, std::string> env;
    std::string file;
    std::optional<std::string> directory;
  } cases[] = {
      {{}, "", std::nullopt},  // no file, the library's default directory
      {{{"SSL_CERT_FILE", "/etc/ca.pem"}, {"SSL_CERT_DIR", "/etc/ca dir"}},
       "/etc/ca.pem",
       "/etc/ca dir"},
      // Not trimmed, and a directory set empty is no directory at all, as OpenSSL takes it.
      {{{"SSL_CERT_FILE", " a.pem"}, {"SSL_CERT_DIR", ""}}, " a.pem", ""},
  };
  for (const auto& c : cases) {
    const Read r = ReadFrom(c.env);
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.settings.TrustFile, c.file);
    EXPECT_EQ(r.settings.TrustDirectory, c.directory);
  }
}

TEST(RelaySettings, GoodValuesInAnyLetterCase) {
  EXPECT_EQ(ReadFrom({{"TARNWICK_RETRIES", "0"}}).settings.Retries, 0);
  EXPECT_EQ(ReadFrom({{"TARNWICK_RETRIES", " 10 "}}).settings.Retries, 10);
  EXPECT_EQ(ReadFrom({{"TARNWICK_TIMEOUT", "1"}}).settings.TimeoutMs, 1000);
  EXPECT_EQ(ReadFrom({{"TARNWICK_TIMEOUT", " 3600 "}}).settings.TimeoutMs, 3600000);
  EXPECT_EQ(ReadFrom({{"TARNWICK_FTP_MODE", "PASSIVE"}}).settings.FtpMode,
            Settings::TFtpMode::Passive);
  EXPECT_EQ(ReadFrom({{"TARNWICK_FTP_MODE", "Active"}}).settings.FtpMode,
            Settings::TFtpMode::Active);
  EXPECT_EQ(ReadFrom({}).settings.Pages, Settings::TPagesLanguage::Japanese);
  EXPECT_EQ(ReadFrom({{"TARNWICK_PAGES", "ja"}}).settings.Pages,
            Settings::TPagesLanguage::Japanese);
  EXPECT_EQ(ReadFrom({{"TARNWICK_PAGES", " EN "}}).settings.Pages,
            Settings::TPagesLanguage::English);
  EXPECT_EQ(ReadFrom({{"TARNWICK_PAGES", "Auto"}}).settings.Pages, Settings::TPagesLanguage::Auto);

  struct Case {
    std::string value;
    TProxyKind kind;
    std::string host;
    int32_t port;
    std::string user;
    std::string password;
  } cases[] = {
      {"http://proxy.example:3128", TProxyKind::Http, "proxy.example", 3128, "", ""},
      {"HTTP://u:p%40ss@10.0.0.1:8080/", TProxyKind::Http, "10.0.0.1", 8080, "u", "p@ss"},
      {"http://u:p@ss@h:1", TProxyKind::Http, "h", 1, "u", "p@ss"},
      {"socks4://127.0.0.1:1080", TProxyKind::Socks4, "127.0.0.1", 1080, "", ""},
      {"socks4a://ident@gw:1080", TProxyKind::Socks4A, "gw", 1080, "ident", ""},
      {"Socks5://gw:65535", TProxyKind::Socks5, "gw", 65535, "", ""},
      {"socks5://me:se:cret@gw:1080", TProxyKind::Socks5, "gw", 1080, "me", "se:cret"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    const Read r = ReadFrom({{"TARNWICK_PROXY", tc.value}});
    EXPECT_TRUE(r.log.empty());
    EXPECT_FALSE(r.settings.ProxyUnusable);
    EXPECT_EQ(r.settings.Proxy.Kind, tc.kind);
    EXPECT_EQ(r.settings.Proxy.Host, tc.host);
    EXPECT_EQ(r.settings.Proxy.Port, tc.port);
    EXPECT_EQ(r.settings.Proxy.User, tc.user);
    EXPECT_EQ(r.settings.Proxy.Password, tc.password);
  }
}

TEST(RelaySettings, EachBadValueLogsOneLineAndFallsBack) {
  struct Case {
    std::string variable;
    std::string value;
    std::string shown;  // how the value appears in the line
  } cases[] = {
      {"TARNWICK_TIMEOUT", "0", "\"0\""},
      {"TARNWICK_TIMEOUT", "3601", "\"3601\""},
      {"TARNWICK_TIMEOUT", "-5", "\"-5\""},
      {"TARNWICK_TIMEOUT", "1.5", "\"1.5\""},
      {"TARNWICK_TIMEOUT", "30s", "\"30s\""},
      {"TARNWICK_TIMEOUT", "99999999999999999999", "\"99999999999999999999\""},
      {"TARNWICK_RETRIES", "11", "\"11\""},
      {"TARNWICK_RETRIES", "-1", "\"-1\""},
      {"TARNWICK_RETRIES", "three", "\"three\""},
      {"TARNWICK_FTP_MODE", "fast", "\"fast\""},
      {"TARNWICK_FTP_MODE", "pasv", "\"pasv\""},
      {"TARNWICK_PAGES", "english", "\"english\""},
      {"TARNWICK_PAGES", "ja-JP", "\"ja-JP\""},
      {"TARNWICK_PROXY", "ftp://h:21", "\"ftp://h:21\""},
      {"TARNWICK_PROXY", "http://h", "\"http://h\""},
      {"TARNWICK_PROXY", "h:3128", "\"h:3128\""},
      {"TARNWICK_PROXY", "socks5://h:0", "\"socks5://h:0\""},
      {"TARNWICK_PROXY", "socks5://h:65536", "\"socks5://h:65536\""},
      {"TARNWICK_PROXY", "socks5://:1080", "\"socks5://:1080\""},
      {"TARNWICK_PROXY", "socks4://u:secret@h:1080", "\"socks4://u:***@h:1080\""},
      {"TARNWICK_PROXY", "http://u:secret@h", "\"http://u:***@h\""},
      {"TARNWICK_PROXY", "http://u:sec%zzret@h:1", "\"http://u:***@h:1\""},
      {"TARNWICK_PROXY", "http://h:1\r\nforged", "\"http://h:1\\x0D\\x0Aforged\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.variable + "=" + tc.value);
    const Read r = ReadFrom({{tc.variable, tc.value}});
    ASSERT_EQ(r.log.size(), 1u);
    const std::string& line = r.log[0];
    EXPECT_NE(line.find(tc.variable + "=" + tc.shown), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(r.settings.TimeoutMs, 60000);
    EXPECT_EQ(r.settings.FtpMode, Settings::TFtpMode::Active);
    EXPECT_EQ(r.settings.Retries, 3);
    // A proxy the administrator set but that cannot be used closes every fetch.
    EXPECT_EQ(r.settings.ProxyUnusable, tc.variable == "TARNWICK_PROXY");
  }
  // Bad values of several settings: one line each.
  EXPECT_EQ(
      ReadFrom({{"TARNWICK_TIMEOUT", "x"}, {"TARNWICK_FTP_MODE", "y"}, {"TARNWICK_PROXY", "z"}})
          .log.size(),
      3u);
}

// A settings file: NAME=value lines of the names the settings read; anything else is left out
// with one line naming the file and the line, and a bad value is named at its line but kept, so
// that each run falls back from it as from the same variable in the environment (a proxy that
// cannot be used still closes every fetch).
TEST(RelaySettingsFile, LinesAreTakenOrNamedAndLeftOut) {
  const std::string text =
      "# the relay's settings\n"
      "\n"
      "  TARNWICK_RETRIES = 2\r\n"
      "TARNWICK_TIMEOUT=soon\n"
      "TARNWICK_TIMEOUTS=5\n"
      "just words\n"
      "HTTP_PROXY=http://127.0.0.1:3128\n"
      "\t# a comment after blanks\n"
      "TARNWICK_PROXY=http://u:secret@h\n"
      "SSL_CERT_DIR=/etc/ssl/certs \n"
      "TARNWICK_SETTINGS=/etc/other\n"
      "TARNWICK_PAGES=ja\n"
      "TARNWICK_PAGES=en";
  std::vector<std::string> log;
  const Settings::TSettingsValues values = Settings::ParseSettingsFile(
      text, "/etc/tarnwick/settings", [&log](const std::string& line) { log.push_back(line); });
  const Settings::TSettingsValues expected = {{"TARNWICK_RETRIES", "2"},
                                              {"TARNWICK_TIMEOUT", "soon"},
                                              {"TARNWICK_PROXY", "http://u:secret@h"},
                                              {"SSL_CERT_DIR", "/etc/ssl/certs"},
                                              {"TARNWICK_PAGES", "en"}};
  EXPECT_EQ(values, expected);
  const std::string at = "tarnwick: /etc/tarnwick/settings line ";
  const std::vector<std::string> lines = {
      at + "4: TARNWICK_TIMEOUT=\"soon\" is not a whole number of seconds from 1 to 3600; "
           "using 60",
      at + "5: \"TARNWICK_TIMEOUTS\" is not a setting; left out",
      at + "6: \"just words\" is not NAME=value; left out",
      at + "7: \"HTTP_PROXY\" is not a setting; left out",
      at + "9: TARNWICK_PROXY=\"http://u:***@h\" is not one of http://[user:password@]host:port, "
           "socks4://host:port, socks4a://[user@]host:port, socks5://[user:password@]host:port; "
           "nothing is fetched until it is mended",
      at + "11: \"TARNWICK_SETTINGS\" is not a setting; left out",
  };
  EXPECT_EQ(log, lines);
  // Read as the environment's would be: the bad values fall back by their own rules.
  const Read r = ReadFrom({values.begin(), values.end()});
  EXPECT_EQ(r.settings.Retries, 2);
  EXPECT_EQ(r.settings.TimeoutMs, 60000);
  EXPECT_TRUE(r.settings.ProxyUnusable);
  EXPECT_EQ(r.settings.Pages, Settings::TPagesLanguage::English);
}

// The caps of a request: a size with its unit, a time in seconds; a bad value logs one line and
// leaves no cap.
TEST(RelaySettings, TheCapsAreReadWithTheirUnits) {
  const struct {
    std::string size, time;
    std::optional<int64_t> max_size;
    int32_t max_time;
    size_t lines;
  } cases[] = {
      {"", "", std::nullopt, 0, 0},
      {"1", "600", 1, 600, 0},
      {"1K", "86400", 1024, 86400, 0},
      {"2m", "1", 2 * 1024 * 1024, 1, 0},
      {"500M", "", int64_t{500} << 20, 0, 0},
      {"1G", "", int64_t{1} << 30, 0, 0},
      {"0", "0", std::nullopt, 0, 2},
      {"1.5M", "86401", std::nullopt, 0, 2},
      {"1T", "10s", std::nullopt, 0, 2},
      {"K", "", std::nullopt, 0, 1},
      {"1152921504606846977", "", std::nullopt, 0, 1},  // beyond 2^60
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size + " " + c.time);
    const Read r = ReadFrom({{"TARNWICK_MAX_SIZE", c.size}, {"TARNWICK_MAX_TIME", c.time}});
    EXPECT_EQ(r.settings.MaxSize, c.max_size);
    EXPECT_EQ(r.settings.MaxTimeSeconds, c.max_time);
    EXPECT_EQ(r.log.size(), c.lines);
    for (const std::string& line : r.log) EXPECT_NE(line.find("; no cap"), std::string::npos);
  }
}

// The resident server's own bounds: good values taken, a bad one logged once and replaced by
// its default.
TEST(RelaySettings, TheServersBoundsAreReadWithTheirDefaults) {
  const struct {
    std::map<std::string, std::string> env;
    int32_t processes, queue_time, per_client;
    std::string logged;  // what the one line says, or empty for no line
  } cases[] = {
      {{}, 256, 10, 0, ""},
      {{{"TARNWICK_MAX_PROCESSES", "64"}, {"TARNWICK_QUEUE_TIME", "0"},
        {"TARNWICK_MAX_PER_CLIENT", " 4 "}},
       64, 0, 4, ""},
      {{{"TARNWICK_MAX_PROCESSES", "0"}}, 256, 10, 0,
       "TARNWICK_MAX_PROCESSES=\"0\" is not a whole number from 1 to 65536; using 256"},
      {{{"TARNWICK_MAX_PROCESSES", "65537"}}, 256, 10, 0, "using 256"},
      {{{"TARNWICK_QUEUE_TIME", "3601"}}, 256, 10, 0,
       "TARNWICK_QUEUE_TIME=\"3601\" is not a whole number of seconds from 0 to 3600; using 10"},
      {{{"TARNWICK_QUEUE_TIME", "5s"}}, 256, 10, 0, "using 10"},
      {{{"TARNWICK_MAX_PER_CLIENT", "0"}}, 256, 10, 0,
       "TARNWICK_MAX_PER_CLIENT=\"0\" is not a whole number from 1 to 65536; using no limit"},
      {{{"TARNWICK_MAX_PER_CLIENT", "many"}}, 256, 10, 0, "using no limit"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    const Settings::TServerSettings s = Settings::ReadServerSettings(
        [&c](const char* name) -> const char* {
          const auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&log](const std::string& line) { log.push_back(line); });
    const std::string label = c.env.empty() ? "(unset)" : c.env.begin()->second;
    EXPECT_EQ(s.MaxProcesses, c.processes) << label;
    EXPECT_EQ(s.QueueTimeSeconds, c.queue_time) << label;
    EXPECT_EQ(s.MaxPerClient, c.per_client) << label;
    if (c.logged.empty()) {
      EXPECT_TRUE(log.empty()) << label;
    } else {
      ASSERT_EQ(log.size(), 1u) << label;
      EXPECT_EQ(log[0].rfind("tarnwick: ", 0), 0u) << log[0];
      EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
    }
  }
  // A settings file holds them as well, a bad value named at its line.
  std::vector<std::string> log;
  const Settings::TSettingsValues values = Settings::ParseSettingsFile(
      "TARNWICK_MAX_PROCESSES=64\nTARNWICK_QUEUE_TIME=never\n", "s",
      [&log](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(values.at("TARNWICK_MAX_PROCESSES"), "64");
  EXPECT_EQ(log, std::vector<std::string>{"tarnwick: s line 2: TARNWICK_QUEUE_TIME=\"never\" is not "
                                          "a whole number of seconds from 0 to 3600; using 10"});
}

// The package's settings file lists every setting, each commented out: read as it is, it sets
// nothing and refuses no line, and uncommented each line is a setting.
TEST(RelaySettingsFile, ThePackagesFileListsEverySettingCommentedOut) {
  const std::string text = ReadFile(std::string(TARNWICK_SOURCE_DIR) + "/packaging/etc/settings");
  std::vector<std::string> log;
  const auto keep = [&log](const std::string& line) { log.push_back(line); };
  EXPECT_TRUE(Settings::ParseSettingsFile(text, "settings", keep).empty());
  std::string uncommented;
  for (const std::string& name : Settings::SettingNames()) {
    EXPECT_NE(text.find("\n#" + name + "="), std::string::npos) << name;
    uncommented += name + "=\n";
  }
  EXPECT_EQ(Settings::ParseSettingsFile(uncommented, "settings", keep).size(),
            Settings::SettingNames().size());
  EXPECT_EQ(log, std::vector<std::string>{});
}

// The built program takes its settings from the environment the web server gives it.
// Keys are split at blanks and kept as written; one that is too short refuses everything, and
// its line names the variable, never a key.
TEST(RelaySettings, KeysAreSplitAtBlanksAndAShortOneFailsClosed) {
  const struct {
    std::string value;
    std::vector<std::string> keys;
    bool unusable;
  } cases[] = {
      {"", {}, false},
      {"0123456789abcdef", {"0123456789abcdef"}, false},
      {" \tnew-key-0123456789  old-key-%20\"\\$x? ",
       {"new-key-0123456789", "old-key-%20\"\\$x?"},
       false},
      {"0123456789abcde", {}, true},
      {"new-key-0123456789 0123456789abcde", {}, true},
  };
  for (const auto& c : cases) {
    const Read r = ReadFrom({{"TARNWICK_KEYS", c.value}});
    EXPECT_EQ(r.settings.Keys, c.keys) << c.value;
    EXPECT_EQ(r.settings.KeysUnusable, c.unusable) << c.value;
    if (!c.unusable) {
      EXPECT_TRUE(r.log.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(r.log.size(), 1u) << c.value;
    EXPECT_EQ(r.log[0],
              "tarnwick: TARNWICK_KEYS holds a key shorter than 16 bytes; nothing is fetched "
              "until it is mended");
  }
}

TEST(RelaySettingsFromEnvironment, TimeoutBoundsASilentOrigin) {
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    c.WaitClosed(20s);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/f";
  const RunResult r = RunRelay(url, 20s, {{"TARNWICK_TIMEOUT", "2"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Pages::HttpInformationError(504, url, ""));
  EXPECT_EQ(r.err, "tarnwick: " + url + ": head: Connection timed out. (10060)\n");
  EXPECT_EQ(origin.Finish(), "");
}

TEST(RelaySettingsFromEnvironment, AnUnusableProxyRefusesEveryFetchWithoutConnecting) {
  ScriptedPeer target([](ScriptedPeer& p) {
    if (!p.NoConnection(1500ms)) throw PeerFailure("the relay connected despite the setting");
  });
  const std::string port = std::to_string(target.Port());
  const std::map<std::string, std::string> env = {
      {"TARNWICK_PROXY", "socks5://admin:hunter2@127.0.0.1"}};
  const std::string http_url = "http://127.0.0.1:" + port + "/f";
  RunResult r = RunRelay(http_url, 20s, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Pages::HttpInformationError(502, http_url, ""));
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "tarnwick: TARNWICK_PROXY=\"socks5://admin:***@127.0.0.1\" is not one of "
            "http://[user:password@]host:port, socks4://host:port, socks4a://[user@]host:port, "
            "socks5://[user:password@]host:port; nothing is fetched until it is mended\n");
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  r = RunRelay("ftp://127.0.0.1:" + port + "/f", 20s, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Pages::FtpConnectError(502, "ftp://127.0.0.1:" + port + "/f"));
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(target.Finish(), "");
}

// A CGI host fills HTTP_* variables from the client's request headers: a client must not be able
// to point the relay at a proxy of its own.
TEST(RelaySettingsFromEnvironment, ProxyVariablesOfTheRequestAreIgnored) {
  ScriptedPeer clients_proxy([](ScriptedPeer& p) {
    if (!p.NoConnection(1500ms)) throw PeerFailure("the relay used the client's proxy");
  });
  ScriptedPeer origin([](ScriptedPeer& p) {
    PeerConnection c = p.Accept();
    c.ReadHeaderBlock();
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
    c.ReadHeaderBlock();
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string proxy = "http://127.0.0.1:" + std::to_string(clients_proxy.Port());
  const RunResult r =
      RunRelay("http://127.0.0.1:" + std::to_string(origin.Port()) + "/f", 20s,
               {{"HTTP_PROXY", proxy}, {"http_proxy", proxy}, {"TARNWICK_TIMEOUT", "zz"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Content-Type: text/plain\r\nContent-Length: 2\r\nContent-Disposition: inline; "
            "filename=\"f\"\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: sandbox\r\n\r\nok");
  // The bad time-out is named, and the default serves the fetch.
  EXPECT_EQ(r.err,
            "tarnwick: TARNWICK_TIMEOUT=\"zz\" is not a whole number of seconds from 1 to 3600; "
            "using 60\n");
  EXPECT_EQ(origin.Finish(), "");
  EXPECT_EQ(clients_proxy.Finish(), "");
}

}  // namespace
