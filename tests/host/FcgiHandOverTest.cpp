// The message that hands a request from the FastCGI server to a request process, without
// processes: what goes in comes out, and a message cut short or padded is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/FcgiHandOver.h"

namespace {

using namespace Fcgi;

std::string Number(uint32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

TEST(FcgiHandOver, CarriesTheRequestAndItsNumberWhole) {
  TRequest request;
  request.Id = 0xfffe;
  request.KeepConn = true;
  request.Params = {{"QUERY_STRING", "http://h/f"},
                    {"EMPTY", ""},
                    {"BYTES", std::string("a\0\r\n\xff", 5)},
                    {"TARNWICK_LONG", std::string(70000, 'v')}};
  const std::string message = EncodeHandOver(request, 0x7fffffff);
  ASSERT_GE(message.size(), kHandOverSizeLength);
  EXPECT_EQ(HandOverBodySize(message.data()), message.size() - kHandOverSizeLength);
  TRequest decoded;
  decoded.Params = {{"LEFT", "from the request before"}};
  uint32_t number = 0;
  ASSERT_TRUE(
      DecodeHandOver(std::string_view(message).substr(kHandOverSizeLength), decoded, number));
  EXPECT_EQ(number, 0x7fffffffu);
  EXPECT_EQ(decoded.Id, request.Id);
  EXPECT_TRUE(decoded.KeepConn);
  EXPECT_EQ(decoded.Params, request.Params);

  // The layout, number by number, for a request of one parameter.
  TRequest small;
  small.Id = 7;
  small.Params = {{"A", "bc"}};
  const std::string body =
      Number(3) + Number(7) + Number(0) + Number(1) + Number(1) + "A" + Number(2) + "bc";
  EXPECT_EQ(EncodeHandOver(small, 3), Number(static_cast<uint32_t>(body.size())) + body);
}

TEST(FcgiHandOver, RefusesABodyCutShortOrWithBytesLeftOver) {
  TRequest request;
  request.Id = 1;
  request.Params = {{"QUERY_STRING", "http://h/f"}, {"REQUEST_METHOD", "GET"}};
  const std::string body = EncodeHandOver(request, 5).substr(kHandOverSizeLength);
  TRequest decoded;
  uint32_t number = 0;
  for (size_t size = 0; size < body.size(); ++size)
    EXPECT_FALSE(DecodeHandOver(body.substr(0, size), decoded, number)) << size << " bytes";
  EXPECT_FALSE(DecodeHandOver(body + "x", decoded, number));
  // More pairs announced than carried, and a text longer than the body.
  EXPECT_FALSE(
      DecodeHandOver(Number(1) + Number(1) + Number(0) + Number(3) + Number(1) + "A" + Number(0),
                     decoded, number));
  EXPECT_FALSE(DecodeHandOver(
      Number(1) + Number(1) + Number(0) + Number(1) + Number(0xffffffff) + "A", decoded, number));
  EXPECT_TRUE(DecodeHandOver(body, decoded, number));
}

}  // namespace
