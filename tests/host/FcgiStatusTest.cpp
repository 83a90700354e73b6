// The status page's forms and what a request's end adds to the counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/FcgiStatus.h"

namespace {

using namespace Fcgi;

// Seconds since 1970 of 2026-12-18T06:00:00Z.
constexpr int64_t kStart = 1797573600;

// Fills a set of server counters by hand and checks what is read back from them. The first test
// renders one fixed set through StatusResponse for a table of queries and compares the whole head
// but only the two ends of the body. The second passes made-up relay outcomes to Relayed and reads
// the counter fields directly. Each test makes its own counters, so neither depends on the other's
// counts.
TEST(FcgiStatus, EachFormHasItsTypeAndAnyOtherQueryGets400) {
  const auto counters = std::make_unique<TServerCounters>();
  counters->StartTime = kStart;
  counters->Accepted = 3;
  // Accepted is set apart from the answers: these three calls must show as two 200s and one 502,
  // and leave the accepted count at 3.
  counters->Answered(200);
  counters->Answered(200);
  counters->Answered(502);
  const struct {
    const char* query;
    const char* head;
    const char* body_start;
    const char* body_end;
  } cases[] = {
      {"", "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n",
       "version: 1.2.3-test\nstart time: 2026-12-18T06:00:00Z\nseconds up: 61\n"
       "requests accepted: 3\n",
       "\nanswers 200: 2\nanswers 502: 1\n"},
      {"json", "Content-Type: application/json\r\nCache-Control: no-store\r\n",
       "{\"version\":\"1.2.3-test\",\"start_time\":\"2026-12-18T06:00:00Z\",\"seconds_up\":61,"
       "\"requests_accepted\":3,",
       ",\"answers\":{\"200\":2,\"502\":1}}\n"},
      {"json=", "Content-Type: application/json\r\nCache-Control: no-store\r\n", "{", "}}\n"},
      {"openmetrics",
       "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"
       "Cache-Control: no-store\r\n",
       "# TYPE tarnwick_build info\n# HELP tarnwick_build The program's version\n"
       "tarnwick_build_info{version=\"1.2.3-test\"} 1\n# TYPE tarnwick_start_time_seconds gauge\n",
       "\ntarnwick_answers_total{code=\"200\"} 2\ntarnwick_answers_total{code=\"502\"} 1\n# EOF\n"},
      {"openmetrics=",
       "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"
       "Cache-Control: no-store\r\n",
       "# TYPE", "# EOF\n"},
      {"xml", "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n",
       "The status page is text (no query), json or openmetrics.\n", ""},
      {"http://example.org/",
       "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n", "The status page",
       ""},
  };
  for (const auto& c : cases) {
    // The current time is an argument, so the uptime is exact: kStart + 61 less StartTime gives
    // the 61 seconds in the table.
    const std::string page = StatusResponse(*counters, c.query, kStart + 61, "1.2.3-test");
    // These two headers are expected on the 400 answers too, after the form's own.
    const std::string head = std::string(c.head) +
                             "X-Content-Type-Options: nosniff\r\n"
                             "Content-Security-Policy: sandbox\r\n\r\n";
    const size_t end = page.find("\r\n\r\n");
    // Must stop the test here: npos + 4 wraps round to 3, and the substr calls below would cut the
    // page at a meaningless place.
    ASSERT_NE(end, std::string::npos) << c.query;
    const std::string body = page.substr(end + 4);
    EXPECT_EQ(page.substr(0, end + 4), head) << c.query;
    EXPECT_TRUE(body.starts_with(c.body_start)) << c.query << "\n" << body;
    EXPECT_TRUE(body.ends_with(c.body_end)) << c.query << "\n" << body;
  }
}

// What a relay's end adds: its answer (a status beyond the table's is dropped, none is no answer),
// its bytes, a resumption, a refused target, a refused signature.
TEST(FcgiStatus, ARelaysEndAddsWhatBecameOfIt) {
  const auto counters = std::make_unique<TServerCounters>();
  TRelayOutcome plain;
  TRelayOutcome resumed;
  // Two attempts within one relay still count as one resumed download.
  resumed.ResumeAttempts = 2;
  TRelayOutcome refused;
  refused.TargetRefused = true;
  refused.FailedStep = "connect";
  TRelayOutcome unsigned_address;
  unsigned_address.FailedStep = "signature";
  counters->Relayed(200, 1000, plain);
  counters->Relayed(206, 24, resumed);
  counters->Relayed(403, 0, refused);
  counters->Relayed(403, 0, unsigned_address);
  counters->Relayed(0, 0, plain);
  // The status is dropped but its 5 bytes still count: 1000 + 24 + 5 = 1029.
  counters->Relayed(600, 5, plain);
  // A status's slot is its distance from kFirstStatus.
  EXPECT_EQ(counters->Answers[200 - TServerCounters::kFirstStatus], 1u);
  EXPECT_EQ(counters->Answers[206 - TServerCounters::kFirstStatus], 1u);
  EXPECT_EQ(counters->Answers[403 - TServerCounters::kFirstStatus], 2u);
  // The sum over the whole table shows that statuses 0 and 600 landed in no other slot: six
  // relays, four answers.
  uint64_t answers = 0;
  for (const auto& n : counters->Answers) answers += n;
  EXPECT_EQ(answers, 4u);
  EXPECT_EQ(counters->BytesRelayed, 1029u);
  EXPECT_EQ(counters->ResumedDownloads, 1u);
  // Both 403s look alike by status; TargetRefused and the failed step "signature" tell them apart,
  // so each adds to one count only.
  EXPECT_EQ(counters->RefusedTargets, 1u);
  EXPECT_EQ(counters->SignatureRefusals, 1u);
}

}  // namespace
