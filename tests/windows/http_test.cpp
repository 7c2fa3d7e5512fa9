// The HTTP text fetch on WinHTTP against a loopback server.

#include "node/http.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace kelvora::windows_test {
namespace {

// Each case is fetched through both http_get_text and http_get_text_direct, and both must give the
// same text. A 404 still yields its body rather than an error.
TEST(WindowsHttpTest, BodiesOfEveryStatusAreDecodedByTheirCharset) {
  LoopbackServer server;
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string text;
  };
  // The two single-byte charsets each turn one high byte into a two-byte UTF-8 form. The 6-byte
  // body starts with a UTF-16 little-endian byte-order mark and has no charset. The last case
  // expects a byte that cannot be decoded to become the UTF-8 replacement character.
  const Case cases[] = {
      {200, "1.4.0\n", "text/plain", "1.4.0\n"},
      {404, "<h1>Not Found</h1>", "text/html", "<h1>Not Found</h1>"},
      {200, "caf\xe9", "text/plain; charset=windows-1252", "caf\xC3\xA9"},
      {200, "caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {200, std::string("\xff\xfeh\0i\0", 6), "text/plain", "hi"},
      {200, "bad \xff byte", "text/plain", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    server.set(c.status, c.body, c.content_type);
    for (bool direct : {false, true}) {
      auto text = direct ? http_get_text_direct(server.url("/latest-version"))
                         : http_get_text(server.url("/latest-version"));
      ASSERT_TRUE(text) << format_app_error_debug(text.error());
      EXPECT_EQ(*text, c.text) << c.content_type;
    }
  }
  const auto requests = server.received();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/latest-version");
}

// The inner server closes its listener when the scope ends, so nothing is expected to accept on
// its port. The fetch must then fail with kind "connect", and its message must start with the URL.
TEST(WindowsHttpTest, ARefusedConnectionIsARequestError) {
  int port = 0;
  {
    LoopbackServer gone;
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto text = http_get_text_direct(url);
  ASSERT_FALSE(text);
  const auto* error = text.error().get_if<RequestError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, "connect");
  EXPECT_TRUE(
      format_app_error(text.error()).starts_with("error sending request for url (" + url + "): "))
      << format_app_error(text.error());
}

// A file: address must not be read. It fails with the "builder" kind of RequestError.
TEST(WindowsHttpTest, OnlyHttpAddressesAreFetched) {
  auto text = http_get_text("file:///C:/windows/win.ini");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().get_if<RequestError>()->kind, "builder");
}

}  // namespace
}  // namespace kelvora::windows_test
