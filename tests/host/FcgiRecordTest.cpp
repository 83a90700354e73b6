// The FastCGI wire format and one connection's protocol, without sockets: records in, answers
// and request events out, fed in pieces of every size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/FcgiConnection.h"
#include "host/FcgiRecord.h"

namespace {

using namespace Fcgi;

// The content length goes into a 16-bit header field, so content must stay within 65535 bytes or
// the cast would cut the length and the records after it would be misread. The padding is filled
// with a visible letter instead of zeros, so a reader that took padding for content would show it
// in the text compared.
std::string Record(uint8_t type, uint16_t id, const std::string& content, uint8_t padding = 0) {
  return EncodeHeader(type, id, static_cast<uint16_t>(content.size()), padding) + content +
         std::string(padding, 'p');
}

// The body is the fixed eight bytes of a begin-request: the role in two bytes, high byte first,
// then the flags, then five reserved bytes that stay zero.
std::string Begin(uint16_t id, uint16_t role, uint8_t flags) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(role >> 8);
  body[1] = static_cast<char>(role & 0xff);
  body[2] = static_cast<char>(flags);
  return Record(kBeginRequest, id, body);
}

// Takes a vector and not a map so that a test can send the same name twice and fix the order in
// which the pairs arrive.
std::string Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) AppendNameValue(out, name, value);
  return out;
}

TEST(FcgiRecord, EncodesHeadersLengthsAndAnswersByteForByte) {
  // Expected bytes are built with an explicit length throughout, because a string made from the
  // bare literal would end at its first zero byte.
  EXPECT_EQ(EncodeHeader(kStdout, 0x1234, 0xabcd, 7),
            std::string("\x01\x06\x12\x34\xab\xcd\x07\x00", 8));
  std::string pair;
  AppendNameValue(pair, "A", std::string(200, 'v'));
  // A length above 127 takes four bytes with the top bit of the first set, so 200 is written 80 00
  // 00 c8, while the name's length 1 stays a single byte. The "A" stands in a literal of its own
  // because the escape before it would otherwise take it as a further hex digit.
  EXPECT_EQ(pair.substr(0, 6), std::string("\x01\x80\x00\x00\xc8"
                                           "A",
                                           6));
  // Eight header bytes announce eight of content: the status 0x01020304 with its high byte first,
  // the protocol status 3, and three zero bytes.
  EXPECT_EQ(EncodeEndRequest(3, 0x01020304, kUnknownRole),
            std::string("\x01\x03\x00\x03\x00\x08\x00\x00\x01\x02\x03\x04\x03\x00\x00\x00", 16));
  EXPECT_EQ(EncodeUnknownType(42),
            std::string("\x01\x0b\x00\x00\x00\x08\x00\x00\x2a\x00\x00\x00\x00\x00\x00\x00", 16));
  // A stream longer than one record goes in records of the largest size; none for no bytes.
  const std::string data(kMaxContentLength + 10, 'x');
  // 65545 bytes make one record of 65535 and one of 10, without padding, so the second header
  // starts at 8 + 65535. An empty record is what ends a FastCGI stream, so empty data must give no
  // record at all, or it would end the stream by accident.
  const std::string stream = EncodeStream(kStdout, 1, data);
  ASSERT_EQ(stream.size(), data.size() + 2 * kHeaderLength);
  EXPECT_EQ(stream.substr(0, 8), EncodeHeader(kStdout, 1, 65535));
  EXPECT_EQ(stream.substr(8 + 65535, 8), EncodeHeader(kStdout, 1, 10));
  EXPECT_EQ(EncodeStream(kStdout, 1, ""), "");
}

TEST(FcgiRecord, GetValuesAnswersTheKnownNamesAskedOnce) {
  ServerValues values{1024, 512, false};
  // One name is unknown and one is asked twice: the first must be left out of the answer and the
  // second answered once. The values sent along with the question are empty and play no part.
  const std::string asked = Pairs(
      {{"FCGI_MPXS_CONNS", ""}, {"OTHER", ""}, {"FCGI_MAX_CONNS", ""}, {"FCGI_MAX_CONNS", ""}});
  const std::string content = Pairs({{"FCGI_MPXS_CONNS", "0"}, {"FCGI_MAX_CONNS", "1024"}});
  EXPECT_EQ(EncodeGetValuesResult(asked, values),
            EncodeHeader(kGetValuesResult, 0, static_cast<uint16_t>(content.size())) + content);
  // Without its last three bytes the final name has 11 of the 14 bytes its length announces, which
  // must be an error and not a shortened name.
  EXPECT_THROW(EncodeGetValuesResult(asked.substr(0, asked.size() - 3), values),
               EFcgiProtocolError);
}

// What a reader saw, as text: one line per record.
std::string ReadRecords(const std::string& bytes, size_t piece) {
  std::string seen;
  TRecordReader reader;
  reader.OnBegin = [&](const RecordHeader& h) {
    seen += std::to_string(h.Type) + "/" + std::to_string(h.RequestId) + ":";
  };
  // Content is appended without a mark between calls, so the text does not depend on how many
  // parts a record's content was handed over in.
  reader.OnContent = [&](std::string_view content) { seen += content; };
  reader.OnEnd = [&] { seen += "\n"; };
  // A piece must be at least one byte, or the loop would never advance. The last piece may be
  // shorter.
  for (size_t at = 0; at < bytes.size(); at += piece)
    reader.Feed(std::string_view(bytes).substr(at, piece));
  // The input must end exactly at the end of a record, its padding included.
  EXPECT_FALSE(reader.InRecord());
  return seen;
}

TEST(FcgiRecord, ReaderGivesTheSameRecordsWhateverThePieces) {
  // Covers padding, an empty record, an id that needs both of its bytes (300), and the largest
  // padding a header can state, 255.
  const std::string bytes = Record(kParams, 1, "abc", 5) + Record(kStdin, 1, "") +
                            Record(kData, 300, std::string(70, 'd'), 255) + Record(kStdin, 1, "");
  const std::string expected = "4/1:abc\n5/1:\n8/300:" + std::string(70, 'd') + "\n5/1:\n";
  // Eight is exactly one header and nine a header with one byte of content; one and three split
  // the headers themselves.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, bytes.size()})
    EXPECT_EQ(ReadRecords(bytes, piece), expected) << "pieces of " << piece;

  TRecordReader reader;
  // Ten bytes are the whole header and two of the three bytes of content.
  reader.Feed(Record(kParams, 1, "abc").substr(0, 10));
  EXPECT_TRUE(reader.InRecord());  // a record cut short
  TRecordReader wrong;
  // The header is well formed but for its version, 2, so nothing else can be the cause of the
  // exception.
  EXPECT_THROW(wrong.Feed(std::string("\x02\x01\x00\x01\x00\x00\x00\x00", 8)), EFcgiProtocolError);
  TRecordReader garbage;
  EXPECT_THROW(garbage.Feed("GET / HTTP/1.1\r\n"), EFcgiProtocolError);
}

TEST(FcgiRecord, ParamsReaderKeepsOnlyChosenNamesWithinBounds) {
  TParamsReader reader;
  reader.Keep = [](std::string_view name) { return name.substr(0, 9) == "TARNWICK_"; };
  // The values of 300 and 130 bytes need four-byte lengths. The name sent twice keeps its last
  // value, "7", and the pair with an empty name and value is passed over without upsetting the
  // reader.
  const std::string stream = Pairs({{"TARNWICK_TIMEOUT", "5"},
                                    {"HTTP_COOKIE", std::string(300, 'c')},
                                    {"TARNWICK_TARGETS", std::string(130, 't')},
                                    {"TARNWICK_TIMEOUT", "7"},
                                    {"", ""}});
  // Fed byte by byte, every length, name and value longer than one byte is split between calls, so
  // the reader must carry its state from one to the next.
  for (char c : stream) reader.Feed(std::string_view(&c, 1));
  reader.Finish();
  const std::map<std::string, std::string> expected{{"TARNWICK_TARGETS", std::string(130, 't')},
                                                    {"TARNWICK_TIMEOUT", "7"}};
  EXPECT_EQ(reader.Pairs(), expected);

  // A 16 MiB parameter that is not kept, and 50,000 tiny ones, pass without being held.
  TParamsReader big;
  big.Keep = reader.Keep;
  std::string head;
  // Gives 06 00 HTTP_X. The lines below turn the single zero byte of the value's length into 81 00
  // 00 00, which is 0x01000000 once the top bit is taken off.
  AppendNameValue(head, "HTTP_X", "");
  head[1] = '\x81';  // four-byte value length: 16 MiB
  head.insert(2, std::string("\x00\x00\x00", 3));
  big.Feed(head);
  const std::string block(64 * 1024, 'x');
  // 256 blocks of 64 KiB are exactly the 16 MiB announced, so the next byte fed starts a new pair.
  // One block more or fewer would make the reader take value bytes for lengths, or the reverse.
  for (int i = 0; i < 256; ++i) big.Feed(block);
  big.Feed(Pairs({{"TARNWICK_RETRIES", "2"}}));
  for (int i = 0; i < 50000; ++i) big.Feed(std::string("\x01\x00y", 3));
  big.Finish();
  EXPECT_EQ(big.Pairs().size(), 1u);

  // A kept value, or the kept total, beyond its bound ends the stream; so does an end inside a
  // pair (a length that runs past the last record).
  TParamsReader over;
  over.Keep = reader.Keep;
  std::string huge;
  AppendNameValue(huge, "TARNWICK_PROXY", std::string(over.MaxValue + 1, 'p'));
  EXPECT_THROW(over.Feed(huge), EFcgiProtocolError);
  TParamsReader total;
  total.Keep = reader.Keep;
  // Each value is 20 bytes below the bound for a single one and each name is new, so only the
  // bound on the total can throw, and it must do so within ten pairs.
  EXPECT_THROW(for (int i = 0; i < 10; ++i) total.Feed(Pairs(
                   {{"TARNWICK_" + std::to_string(i), std::string(total.MaxValue - 20, 'v')}})),
               EFcgiProtocolError);
  TParamsReader cut;
  // Announces a name of five bytes and a value of nine but brings only three bytes. Feed accepts
  // this, since the rest could still come; only Finish can tell that it will not.
  cut.Feed(
      std::string("\x05\x09"
                  "ABC",
                  5));
  EXPECT_THROW(cut.Finish(), EFcgiProtocolError);
}

// A connection driven by a script of records; its answers and events, as text.
struct ConnectionRun {
  std::string output;
  std::vector<TRequest> started;
  int aborts = 0;
  bool finished = false;
};

// With the default of -1 a started request is never reported as ended and stays running to the end
// of the input. A status of zero or more ends each request after the piece that started it.
ConnectionRun RunConnection(const std::string& input, size_t piece, int end_status = -1) {
  ConnectionRun run;
  TConnection connection({16, 16, false}, [](std::string_view name) {
    return name == "QUERY_STRING" || name.substr(0, 9) == "TARNWICK_";
  });
  connection.OnStart = [&](const TRequest& request) { run.started.push_back(request); };
  connection.OnAbort = [&] { ++run.aborts; };
  for (size_t at = 0; at < input.size(); at += piece) {
    // The end is reported after Feed has returned and not from within OnStart, so what is left of
    // the request's records, such as its FCGI_STDIN, may arrive after its answer.
    connection.Feed(std::string_view(input).substr(at, piece));
    // The request ends as soon as it started, as the server would report it.
    if (end_status >= 0 && connection.Running()) connection.Ended(end_status);
  }
  run.output = connection.Output();
  run.finished = connection.Finished();
  return run;
}

TEST(FcgiConnection, AnswersEachKindOfRecordAsTheProtocolSays) {
  const std::string params = Pairs(
      {{"QUERY_STRING", "http://127.0.0.1/f"}, {"HTTP_HOST", "x"}, {"TARNWICK_RETRIES", "0"}});
  // The first seven bytes are two lengths and "QUERY", so the name itself is split between two
  // records. The empty records end the parameters and the input.
  const std::string request = Record(kParams, 1, params.substr(0, 7)) +
                              Record(kParams, 1, params.substr(7), 3) + Record(kParams, 1, "") +
                              Record(kStdin, 1, "body") + Record(kStdin, 1, "");
  struct Case {
    const char* what;
    std::string input;
    int end_status;
    std::string output;
    // Counts calls of OnStart, which come once the parameters have ended: a request refused for
    // its role, or aborted before that point, is answered without being counted.
    size_t started;
    // Only an abort of a running request is passed on. It does not answer the request by itself:
    // where request 1 is aborted while running, the output holds just the refusal of request 5.
    int aborts;
    bool finished;
  };
  // The input ends both with and without the keep flag on its last request, since that flag
  // decides whether the connection is finished once the request is answered and its input has
  // ended.
  const Case cases[] = {
      {"a kept connection runs requests one after another",
       Begin(1, kResponder, kKeepConn) + request + Begin(1, kResponder, 0) + request, 7,
       EncodeEndRequest(1, 7, kRequestComplete) + EncodeEndRequest(1, 7, kRequestComplete), 2, 0,
       true},
      {"other roles are refused, and the connection goes on",
       Begin(2, kAuthorizer, kKeepConn) + Record(kParams, 2, "") + Begin(1, kFilter, kKeepConn) +
           Begin(1, kResponder, kKeepConn) + request,
       0,
       EncodeEndRequest(2, 0, kUnknownRole) + EncodeEndRequest(1, 0, kUnknownRole) +
           EncodeEndRequest(1, 0, kRequestComplete),
       1, 0, false},
      {"a request answered before its FCGI_STDIN ended leaves the connection open for that end",
       Begin(1, kResponder, 0) + Record(kParams, 1, params) + Record(kParams, 1, ""), 0,
       EncodeEndRequest(1, 0, kRequestComplete), 1, 0, false},
      {"a second request while one runs is refused",
       Begin(1, kResponder, kKeepConn) + request + Begin(5, kResponder, kKeepConn) +
           Record(kAbortRequest, 1, ""),
       -1, EncodeEndRequest(5, 0, kCantMpxConn), 1, 1, false},
      {"an abort before the parameters end ends the request",
       Begin(1, kResponder, 0) + Record(kParams, 1, params) + Record(kAbortRequest, 1, "") +
           request,
       -1, EncodeEndRequest(1, 0, kRequestComplete), 0, 0, true},
      {"management records: values asked, other types unknown",
       Record(kGetValues, 0, Pairs({{"FCGI_MAX_REQS", ""}})) + Record(77, 0, "") +
           Record(kBeginRequest, 0, "") + Record(200, 9, "xyz"),
       -1,
       EncodeGetValuesResult(Pairs({{"FCGI_MAX_REQS", ""}}), {16, 16, false}) +
           EncodeUnknownType(77) + EncodeUnknownType(kBeginRequest) + EncodeUnknownType(200),
       0, 0, false},
  };
  for (const Case& c : cases) {
    // Pieces smaller than the records between two requests: the server learns that a request
    // ended between two reads, never inside one.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{16}}) {
      const ConnectionRun run = RunConnection(c.input, piece, c.end_status);
      EXPECT_EQ(run.output, c.output) << c.what << ", pieces of " << piece;
      EXPECT_EQ(run.started.size(), c.started) << c.what;
      EXPECT_EQ(run.aborts, c.aborts) << c.what;
      EXPECT_EQ(run.finished, c.finished) << c.what;
    }
  }
  const ConnectionRun run = RunConnection(Begin(1, kResponder, 0) + request, 4, 0);
  // Stops the test here if nothing started, because the checks below read the first element.
  ASSERT_EQ(run.started.size(), 1u);
  const std::map<std::string, std::string> kept{{"QUERY_STRING", "http://127.0.0.1/f"},
                                                {"TARNWICK_RETRIES", "0"}};
  // HTTP_HOST is missing because the name filter given to the connection turns it down, and
  // QUERY_STRING is whole although it came in two records.
  EXPECT_EQ(run.started[0].Params, kept);
  EXPECT_FALSE(run.started[0].KeepConn);
}

TEST(FcgiConnection, InputThatBreaksTheProtocolEndsTheConnection) {
  // The kept parameter of 16 MiB sends only its lengths and name, never the value, so the
  // connection must refuse it by the announced length. The length of 127 with no value behind it
  // fails once the empty record ends the parameters.
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"wrong version", "\x02" + Begin(1, kResponder, 0).substr(1)},
      {"garbage", "GET / HTTP/1.0\r\n\r\n"},
      {"begin-request body of 4 bytes", Record(kBeginRequest, 1, "\x00\x01\x00\x00")},
      {"parameter length past the end of the stream", Begin(1, kResponder, 0) +
                                                          Record(kParams, 1,
                                                                 "\x0c\x7f"
                                                                 "QUERY_STRING") +
                                                          Record(kParams, 1, "")},
      {"a kept parameter of 16 MiB",
       Begin(1, kResponder, 0) +
           Record(kParams, 1, std::string("\x0c\x81\x00\x00\x00", 5) + "QUERY_STRING")},
      {"a name-value length past its FCGI_GET_VALUES record", Record(kGetValues, 0,
                                                                     "\x20\x00"
                                                                     "FCGI")},
  };
  // The exception has to leave Feed and pass through RunConnection, so no output or events are
  // compared here.
  for (const auto& c : cases) EXPECT_THROW(RunConnection(c.input, 3), EFcgiProtocolError) << c.what;
}

}  // namespace
