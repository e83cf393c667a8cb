// Unit tests of the metrics endpoint's replies: the two GETs, and what every other request gets.
#include "tunnel/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane {
namespace {

// Feeds raw request heads to ReplyTo and compares the status it picks, then checks the headers
// ResponseText puts around a body. Request and reply are plain text here, so no socket is opened.
struct RequestCase {
  const char* head;
  int status;
};

class ReplyToTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ReplyToTest, Status) { EXPECT_EQ(ReplyTo(GetParam().head).status, GetParam().status) << GetParam().head; }

// The rows fix the order of the checks: an unknown path gives 404 even for PUT, so 405 is left to
// a known path with another method. A query does not affect the path match, while letter case and
// a trailing slash do.
INSTANTIATE_TEST_SUITE_P(Requests, ReplyToTest,
                         ::testing::Values(RequestCase{"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 200},
                                           RequestCase{"GET /status HTTP/1.0\r\n\r\n", 200},
                                           RequestCase{"GET /metrics?name[]=x HTTP/1.1\n\n", 200},
                                           RequestCase{"GET /metrics/ HTTP/1.1\r\n\r\n", 404},
                                           RequestCase{"GET /Metrics HTTP/1.1\r\n\r\n", 404},
                                           RequestCase{"POST /metrics HTTP/1.1\r\n\r\n", 405},
                                           RequestCase{"PUT /nothing HTTP/1.1\r\n\r\n", 404},
                                           RequestCase{"get /metrics HTTP/1.1\r\n\r\n", 400},
                                           RequestCase{"GET  /metrics HTTP/1.1\r\n\r\n", 400},
                                           RequestCase{"GET /metrics\r\n\r\n", 400},
                                           RequestCase{"GET /metrics HTTP/1.1 x\r\n\r\n", 400},
                                           RequestCase{"GET /metrics FTP/1.1\r\n\r\n", 400},
                                           RequestCase{"GET /metrics HTTP/3\r\n\r\n", 505}));

TEST(ResponseTextTest, LengthAndCloseAndAllow) {
  std::string r = ResponseText({405, "text/plain", "no\n"});
  // A backward search from position 0 can match only there, so 0 means the reply starts with this
  // line.
  EXPECT_EQ(r.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
  EXPECT_NE(r.find("\r\nContent-Length: 3\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nAllow: GET\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nConnection: close\r\n\r\nno\n"), std::string::npos);
  // Allow belongs to the 405 reply and must be absent from a 200.
  EXPECT_EQ(ResponseText({200, "application/json", "{}"}).find("Allow:"), std::string::npos);
}

}  // namespace
}  // namespace veltrane
