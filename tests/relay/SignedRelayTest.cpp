// The built program with TARNWICK_KEYS set, as a public relay's owner runs it: links signed in a
// shell, with the README's own line (OpenSSL's command line, none of the relay's code), and by
// `tarnwick --sign` and the README's Python function, are fetched; every other request gets the
// 403 page and one log line saying why, and is never connected to (a tripwire listener proves
// it). No log line shows a key or the signature the relay expected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "ScriptedPeer.h"
#include "Shell.h"
#include "TestUtil.h"
#include "Tripwire.h"
#include "relay/Pages.h"
#include "support/IdResourceStrings.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kKey = "first-key-0123456789";
const std::string kOldKey = "the-old-key-abcdefghij";

std::string Backwards(const std::string& text) {
  return std::string(text.rbegin(), text.rend());
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The README's indented lines from the one that starts with `first` to the next line that is not
// indented (blank lines inside kept), without the indent.
std::string ReadmeBlock(const std::string& first) {
  const std::string readme = ReadFile(std::string(TARNWICK_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("\n    " + first);
  if (start == std::string::npos) return "";
  std::string block;
  size_t at = start + 1;
  while (at < readme.size()) {
    const size_t end = readme.find('\n', at);
    const std::string line = readme.substr(at, end - at);
    if (!line.empty() && line.rfind("    ", 0) != 0) break;
    block += line.empty() ? "\n" : line.substr(4) + "\n";
    at = end == std::string::npos ? readme.size() : end + 1;
  }
  while (block.size() > 1 && block[block.size() - 2] == '\n') block.pop_back();
  return block;
}

// The signed QUERY_STRING of `address`, signed in a shell with the README's line.
std::string ShellSigned(const std::string& key, int64_t expires, const std::string& address) {
  const std::string line = ReadmeBlock("printf '%s' \"$exp.$addr\"");
  EXPECT_NE(line, "");
  const std::string exp = std::to_string(expires);
  const ShellResult r = RunShell(
      "key=" + ShellQuote(key) + " exp=" + exp + " addr=" + ShellQuote(address) + "; " + line, 10s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::string signature = r.output;
  while (!signature.empty() && signature.back() == '\n') signature.pop_back();
  EXPECT_EQ(signature.size(), 43u) << signature;
  return signature + "." + exp + "." + address;
}

// EXPIRES of a signed QUERY_STRING (-1 when there is none).
int64_t ExpiresOf(const std::string& signed_query) {
  const size_t dot = signed_query.find('.', 44);
  if (signed_query.size() < 44 || dot == std::string::npos) return -1;
  return std::stoll(signed_query.substr(44, dot - 44));
}

// An origin that answers every HEAD and GET with a small text, and counts its connections.
class TextOrigin {
 public:
  explicit TextOrigin(int connections)
      : peer_([this, connections](ScriptedPeer& p) {
          for (int i = 0; i < connections; ++i) {
            PeerConnection c = p.Accept();
            for (;;) {
              const std::string request = c.ReadHeaderBlock();
              c.Send(std::string(kHead) + (request.rfind("GET", 0) == 0 ? "signed\n" : ""));
              if (request.rfind("GET", 0) == 0) break;
            }
            c.WaitClosed();
          }
        }) {}
  std::string Url(const std::string& path) const { return "http://" + peer_.Address() + path; }
  std::string Finish() { return peer_.Finish(); }

 private:
  static constexpr const char* kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n";
  ScriptedPeer peer_;
};

TEST(SignedRelay, SignedLinksAreFetchedWithEveryKey) {
  TextOrigin origin(5);
  const std::string url = origin.Url("/file.txt");
  const std::string backwards = Backwards(url);
  const std::map<std::string, std::string> keys = {{"TARNWICK_KEYS", kKey + " " + kOldKey}};
  const std::string links[] = {
      ShellSigned(kKey, 0, url),
      ShellSigned(kKey, Now() + 3600, url),
      ShellSigned(kKey, 0, backwards),
      // Rotation: a link signed with the old key still holds while that key is set.
      ShellSigned(kOldKey, 0, url),
  };
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    const RunResult r = RunRelay(link, 30s, keys);
    EXPECT_EQ(SplitResponse(r.out).second, "signed\n");
    EXPECT_EQ(r.err, "");
  }
  // Blanks around the keys, as a configuration file may leave them.
  const RunResult r =
      RunRelay(links[0], 30s, {{"TARNWICK_KEYS", "  \t" + kOldKey + "   " + kKey + " "}});
  EXPECT_EQ(SplitResponse(r.out).second, "signed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(origin.Finish(), "");
}

TEST(SignedRelay, EveryOtherRequestIsRefusedWithoutConnecting) {
  Tripwire wire;
  const std::string url = "http://127.0.0.1:" + std::to_string(wire.Port()) + "/file.txt";
  const std::string other = "http://127.0.0.1:" + std::to_string(wire.Port()) + "/other.txt";
  const std::string good = ShellSigned(kKey, 0, url);
  const std::string signature = good.substr(0, 43);
  const std::map<std::string, std::string> keys = {{"TARNWICK_KEYS", kKey}};
  struct {
    std::string query;
    std::string address;  // as the page and the log show it
    std::string reason;
    std::map<std::string, std::string> env;
  } cases[] = {
      {url, url, "missing", keys},
      {Backwards(url), url, "missing", keys},
      // What cannot be read as a signed address is shown as the whole query, which the relay
      // reads backwards.
      {signature + ".soon." + url, Backwards(signature + ".soon." + url), "malformed", keys},
      {signature + "." + url, Backwards(signature + "." + url), "malformed", keys},
      {signature + ".0." + other, other, "wrong", keys},
      {signature + ".1." + url, url, "wrong", keys},
      {ShellSigned("another-key-0123456789", 0, url), url, "wrong", keys},
      // Rotated out: the old key no longer verifies.
      {ShellSigned(kOldKey, 0, url), url, "wrong", keys},
      {ShellSigned(kKey, 1, url), url, "expired", keys},
      {ShellSigned(kKey, Now() - 60, url), url, "expired", keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const RunResult r = RunRelay(c.query, 30s, c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              Pages::HttpInformationError(403, c.address, IdResourceStrings::RSTargetRefused));
    EXPECT_EQ(r.err, "tarnwick: " + c.address + ": signature: " + c.reason + "\n");
    EXPECT_EQ(r.err.find(signature), std::string::npos);
  }
  EXPECT_FALSE(wire.Touched());
}

// A key too short to keep anyone from guessing it fails closed: nothing is fetched, not even a
// link signed with the good key beside it, and the one log line names the setting, not the key.
TEST(SignedRelay, AShortKeyRefusesEverything) {
  Tripwire wire;
  const std::string url = "http://127.0.0.1:" + std::to_string(wire.Port()) + "/file.txt";
  for (const std::string& keys : {std::string("short-key"), kKey + " 123456789012345"}) {
    SCOPED_TRACE(keys);
    // No signature is read: the page shows the query as the relay reads an unsigned one.
    const std::string signed_query = ShellSigned(kKey, 0, url);
    for (const auto& [query, shown] :
         {std::pair(url, url), std::pair(signed_query, Backwards(signed_query))}) {
      const RunResult r = RunRelay(query, 30s, {{"TARNWICK_KEYS", keys}});
      EXPECT_EQ(r.out, Pages::HttpInformationError(403, shown, IdResourceStrings::RSTargetRefused));
      EXPECT_EQ(r.err,
                "tarnwick: TARNWICK_KEYS holds a key shorter than 16 bytes; nothing is fetched "
                "until it is mended\n");
    }
  }
  EXPECT_FALSE(wire.Touched());
}

// `tarnwick --sign`, the README's command and its Python and PHP functions sign as the shell does.
TEST(SignedRelay, EverySignerOfTheReadmeSignsAsTheShellDoes) {
  const std::string program = ShellQuote(RelayProgram());
  const std::string url = "http://example.com/a%20file.zip";
  const std::string keys = "TARNWICK_KEYS=" + ShellQuote(kKey + " " + kOldKey) + " ";
  ShellResult r = RunShell(keys + program + " --sign " + ShellQuote(url) + " 2>&1", 60s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, ShellSigned(kKey, 0, url) + "\n");

  const int64_t before = Now();
  r = RunShell(keys + program + " --sign --expires 3600 " + ShellQuote(url) + " 2>&1", 60s);
  const int64_t after = Now();
  EXPECT_EQ(r.exit_code, 0);
  const int64_t expires = ExpiresOf(r.output);
  EXPECT_GE(expires, before + 3600);
  EXPECT_LE(expires, after + 3600);
  EXPECT_EQ(r.output, ShellSigned(kKey, expires, url) + "\n");

  // The README's command, with the program built here for `tarnwick`.
  std::string command = ReadmeBlock("TARNWICK_KEYS=\"k3Jx");
  const size_t name = command.find(" tarnwick ");
  ASSERT_NE(name, std::string::npos) << command;
  command.replace(name + 1, 8, program);
  r = RunShell(command, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string readme_url = "http://example.com/file.zip";
  const int64_t readme_expires = ExpiresOf(r.output);
  EXPECT_GE(readme_expires, before + 86400);
  EXPECT_EQ(r.output, ShellSigned("k3Jx9Qv2LmT8wZr4Ny6Pb1Hs", readme_expires, readme_url) + "\n");

  const std::string python = ReadmeBlock("import base64, hashlib, hmac, time");
  ASSERT_NE(python, "");
  r = RunShell("python3 -c " +
                   ShellQuote(python + "print(tarnwick_sign(b\"" + kKey + "\", \"" + url + "\"))"),
               30s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, ShellSigned(kKey, 0, url) + "\n");

  const std::string php = ReadmeBlock("function tarnwick_sign(");
  ASSERT_NE(php, "");
  r = RunShell("php -r " + ShellQuote(php + "echo tarnwick_sign(\"" + kKey + "\", \"" + url +
                                      "\", 3600), \"\\n\";"),
               30s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const int64_t php_expires = ExpiresOf(r.output);
  EXPECT_GE(php_expires, before + 3600);
  EXPECT_EQ(r.output, ShellSigned(kKey, php_expires, url) + "\n");

  struct {
    std::string command;
    std::string output;
  } failures[] = {
      {program + " --sign " + url, "tarnwick: --sign needs a key in TARNWICK_KEYS\n"},
      {keys + program + " --sign", "tarnwick: --sign needs an address\n"},
      {keys + program + " --sign --expires soon " + url,
       "tarnwick: --expires takes a whole number of seconds from 1 to 316224000\n"},
      {"TARNWICK_KEYS=short " + program + " --sign " + url,
       "tarnwick: TARNWICK_KEYS holds a key shorter than 16 bytes; nothing is fetched until it "
       "is mended\n"},
  };
  for (const auto& f : failures) {
    r = RunShell("env -u TARNWICK_KEYS " + f.command + " 2>&1", 60s);
    EXPECT_EQ(r.exit_code, 2) << f.command;
    EXPECT_EQ(r.output, f.output) << f.command;
  }
}

// libcrypto is mapped only when keys are set: a relay without them loads no more than before.
// (The dynamic loader's own report; Linux only.)
TEST(SignedRelayLinux, LibcryptoIsLoadedOnlyWhenKeysAreSet) {
  // Nobody listens on port 1: the relay's connect is refused at once.
  const std::string url = "http://127.0.0.1:1/file.txt";
  const std::string wrong = std::string(43, 'A') + ".0." + url;
  RunResult r = RunRelay(url, 30s, {{"LD_DEBUG", "libs"}});
  EXPECT_NE(r.err.find("connect: Connection refused"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libcrypto"), std::string::npos) << r.err;
  r = RunRelay(wrong, 30s, {{"LD_DEBUG", "libs"}, {"TARNWICK_KEYS", kKey}});
  EXPECT_NE(r.err.find("libcrypto.so.3"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("signature: wrong"), std::string::npos) << r.err;
}

}  // namespace
