/*
 * Exercises the HTTP text fetchers against a LoopbackServer on 127.0.0.1. http_get_text honours
 * proxy variables from the environment, while http_get_text_direct ignores them. ScopedEnv sets or
 * clears those variables for one test, so results don't depend on the machine. The tests cover
 * bodies of any status and after a redirect, the headers sent, RequestError kinds for failures, a
 * timeout against a listener that never answers, and decode_body converting a body to UTF-8.
 */
#include "node/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "../support/loopback_server.hpp"
#include "../support/scoped_env.hpp"

namespace kelvora {
namespace {

using testing::LoopbackServer;
using testing::ScopedEnv;

// A port on the loopback address where nothing listens.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free port, which is read back before the socket is
  // closed. Connections to that port are then refused, unless another process takes it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Test routes: plain text, a 404 with an HTML body, a Latin-1 body labelled by its charset, a
// redirect to /text, and /headers, which echoes the request's header names one per line.
void routes(httplib::Server& server) {
  server.Get("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain text", "text/plain");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html><body>Not Found</body></html>", "text/html");
  });
  server.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("caf\xE9", "text/plain; charset=ISO-8859-1");
  });
  server.Get("/old",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/text"); });
  server.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
    std::string names;
    for (const auto& [name, value] : req.headers) names += name + "\n";
    res.set_content(names, "text/plain");
  });
}

TEST(HttpTest, BodiesOfEveryStatusAreRead) {
  ScopedEnv env;
  // With proxy variables cleared, http_get_text also reaches the loopback server.
  env.unset_proxies();
  LoopbackServer server(routes);
  struct Case {
    std::string path;
    std::string body;
  };
  // A 404 body still counts as success, the Latin-1 byte 0xE9 comes back as its two-byte UTF-8
  // form, and /old is followed to /text.
  const Case cases[] = {
      {"/text", "plain text"},
      {"/missing", "<html><body>Not Found</body></html>"},
      {"/latin1", "caf\xC3\xA9"},
      {"/old", "plain text"},
  };
  for (const auto& c : cases) {
    for (auto get : {&http_get_text, &http_get_text_direct}) {
      auto body = get(server.url(c.path), HttpLimits{});
      ASSERT_TRUE(body) << c.path << ": " << format_app_error(body.error());
      EXPECT_EQ(*body, c.body) << c.path;
    }
  }
}

TEST(HttpTest, RequestCarriesNoHeadersOfOurOwn) {
  LoopbackServer server(routes);
  auto body = http_get_text_direct(server.url("/headers"));
  ASSERT_TRUE(body);
  // What the client library itself sends, and what the test server adds about the peer.
  for (std::string_view name : {"User-Agent", "Cookie", "Authorization"})
    EXPECT_EQ(body->find(name), std::string::npos) << name;
}

TEST(HttpTest, DirectFetchBypassesEveryProxyThatTheOtherUses) {
  LoopbackServer server(routes);
  // The proxy points at a closed port, so any request sent through it cannot connect.
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, proxy);
  // no_proxy is cleared so that loopback addresses are not exempt from the proxy.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);

  auto direct = http_get_text_direct(server.url("/text"));
  ASSERT_TRUE(direct) << format_app_error(direct.error());
  EXPECT_EQ(*direct, "plain text");

  // The same request through the environment's proxy cannot get there.
  auto proxied = http_get_text(server.url("/text"));
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error().kind(), AppError::Kind::RequestError);
}

TEST(HttpTest, FailuresAreRequestErrorsWithTheAddress) {
  ScopedEnv env;
  env.unset_proxies();
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  struct Case {
    std::string url;
    std::string kind;
    std::string message_start;
  };
  // A refused connection gives kind connect; a non-URL and a file URL both fail before sending,
  // with kind builder. Each message starts with the kind's text and the URL in parentheses, and
  // source holds the underlying cause.
  const Case cases[] = {
      {refused, "connect", "error sending request for url (" + refused + "): "},
      {"not a url", "builder", "builder error for url (not a url): "},
      {"file:///etc/hostname", "builder", "builder error for url (file:///etc/hostname): "},
  };
  for (const auto& c : cases) {
    auto body = http_get_text(c.url);
    ASSERT_FALSE(body) << c.url;
    const auto* error = body.error().get_if<RequestError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.kind) << c.url;
    EXPECT_EQ(error->url, c.url);
    EXPECT_TRUE(format_app_error(body.error()).starts_with(c.message_start))
        << format_app_error(body.error());
    EXPECT_FALSE(error->source.empty());
  }
}

TEST(HttpTest, ServerThatNeverAnswersIsBounded) {
  // Connections complete in the kernel's backlog, but nobody ever reads or answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  // The first two limits are short and the third long; a timeout well under 20 seconds shows that
  // a short limit ended the wait.
  HttpLimits limits{std::chrono::milliseconds(500), std::chrono::milliseconds(800),
                    std::chrono::milliseconds(60'000)};
  auto started = std::chrono::steady_clock::now();
  auto body = http_get_text_direct(url, limits);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().get_if<RequestError>()->kind, "timeout");
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(DecodeBodyTest, CharsetMarkAndMalformedInput) {
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    std::string text;
  };
  // Without a charset the body is read as UTF-8, and each malformed byte or cut-off sequence
  // becomes U+FFFD. A charset label matches in any case, may be quoted and may follow other
  // parameters. A byte-order mark overrides the label and is dropped. An unknown charset falls
  // back to UTF-8.
  const Case cases[] = {
      {"no content type", "", "h\xC3\xA9", "h\xC3\xA9"},
      {"no charset", "text/plain", "h\xC3\xA9", "h\xC3\xA9"},
      {"malformed UTF-8", "text/plain",
       "a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"latin-1 label", "text/plain; charset=iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"quoted, upper case, later parameter", "text/html; q=1; Charset=\"WINDOWS-1252\"", "\x80",
       "\xE2\x82\xAC"},
      {"UTF-16LE", "text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"UTF-16BE with an odd byte", "text/plain; charset=utf-16be", std::string("\0h\0", 3),
       "h\xEF\xBF\xBD"},
      {"a mark overrides the charset", "text/plain; charset=iso-8859-1", "\xEF\xBB\xBFh\xC3\xA9",
       "h\xC3\xA9"},
      {"UTF-16LE mark", "text/plain", std::string("\xFF\xFEh\0", 4), "h"},
      {"unknown charset", "text/plain; charset=no-such-charset", "h\xC3\xA9", "h\xC3\xA9"},
      {"malformed in another charset", "text/plain; charset=shift_jis", "a\x81", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.what;
}

}  // namespace
}  // namespace kelvora
