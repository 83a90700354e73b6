// Numbered replies taken apart without a connection: where a reply ends, which lines it keeps,
// the code it carries, and the bound on a reply that never ends.
#include "transport/IdReplyParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/IdTCPConnection.h"

namespace {

using TStep = TIdReplyParser::TStep;

TEST(IdReplyParser, EndsRepliesWhereTheProtocolDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // fed in order until a step is not More
    std::vector<TStep> steps;        // one for each line fed
    std::vector<std::string> kept;
    int16_t code;
  };
  const Case cases[] = {
      {"single line", {"220 ready", "230 next"}, {TStep::Done}, {"220 ready"}, 220},
      {"multi-line",
       {"230-Welcome", "text", "230 done", "221 next"},
       {TStep::More, TStep::More, TStep::Done},
       {"230-Welcome", "text", "230 done"},
       230},
      {"the code with a minus again goes on",
       {"230-a", "230-b", "230 c"},
       {TStep::More, TStep::More, TStep::Done},
       {"230-a", "230-b", "230 c"},
       230},
      {"another code with a blank goes on",
       {"230-a", "530 not the end", "230 end"},
       {TStep::More, TStep::More, TStep::Done},
       {"230-a", "530 not the end", "230 end"},
       230},
      {"a line of fewer than four bytes ends it",
       {"230-a", "530", "230 end"},
       {TStep::More, TStep::Done},
       {"230-a", "530"},
       530},
      {"a short line with no code ends it with none",
       {"230-a", "x"},
       {TStep::More, TStep::Done},
       {"230-a", "x"},
       0},
      {"a first line without a minus is whole", {"230 a-b"}, {TStep::Done}, {"230 a-b"}, 230},
      {"a short first line is whole", {"23-"}, {TStep::Done}, {"23-"}, 0},
      {"the marker is taken from whatever opens it",
       {"abc-x", "ABC end"},
       {TStep::More, TStep::Done},
       {"abc-x", "ABC end"},
       0},
      {"signs", {"+OK ready"}, {TStep::Done}, {"+OK ready"}, 1},
      {"signs in lower case", {"-err no"}, {TStep::Done}, {"-err no"}, 0},
      {"no number", {"hello there"}, {TStep::Done}, {"hello there"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList lines;
    lines.Add("left over from the last reply");
    TIdReplyParser reply(lines);
    std::vector<TStep> steps;
    for (const std::string& line : c.lines) {
      steps.push_back(reply.Add(line));
      if (steps.back() != TStep::More) break;
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.kept);
    EXPECT_EQ(reply.Code(), c.code);
  }
}

// The lines of a reply that never ends are kept up to the bound a single line has, and the line
// that would pass it is refused, not kept.
TEST(IdReplyParser, AReplyThatNeverEndsStopsAtTheLineBound) {
  const std::string opening = "230-" + std::string(1000, 'o');
  const std::string half(static_cast<size_t>(IdMaxLineLength / 2), 'x');
  TStringList lines;
  TIdReplyParser reply(lines);
  EXPECT_EQ(reply.Add(opening), TStep::More);
  EXPECT_EQ(reply.Add(half), TStep::More);
  EXPECT_EQ(reply.Add(half), TStep::TooLong);
  EXPECT_EQ(lines.Count(), 2);
  // Exactly at the bound (each further line counted with its CR LF) is still taken.
  TIdReplyParser exact(lines);
  EXPECT_EQ(exact.Add(opening), TStep::More);
  const int64_t room = IdMaxLineLength - static_cast<int64_t>(opening.size()) - 2;
  EXPECT_EQ(exact.Add(std::string(static_cast<size_t>(room), 'x')), TStep::More);
  EXPECT_EQ(exact.Add("230 end"), TStep::TooLong);
  TIdReplyParser fits(lines);
  EXPECT_EQ(fits.Add(opening), TStep::More);
  EXPECT_EQ(fits.Add(std::string(static_cast<size_t>(room - 9), 'x')), TStep::More);
  EXPECT_EQ(fits.Add("230 end"), TStep::Done);
  EXPECT_EQ(fits.Code(), 230);
}

TEST(IdReplyParser, ReplyCodeReadsTheFirstThreeCharacters) {
  const std::pair<const char*, int16_t> cases[] = {
      {"226 Transfer complete.", 226},
      {"226", 226},
      {"2261 four digits", 226},
      {"22", 22},
      {"", 0},
      {"x26 no", 0},
      {"+OK", 1},
      {"+ok x", 1},
      {"-ERR", 0},
      {"-ERR4", 0},
      {"+O", 0},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(ReplyCode(line), code) << line;
}

}  // namespace
