// The page bridge as the pages see it: what a page at localhost, a page of another host and a
// page on its way between them may call, through probe pages and through WebDriver; and where
// the loads of other hosts go.

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

TEST(Bridge, APageAtLocalhostCallsCommandsButNotWithoutTheKeyAndCannotOpenFiles) {
  ProbeServer server;
  Program program(Program::Env{{"KELVORA_TEST_START_URL", server.url("localhost")}});
  auto report = server.wait_for_report(20s);
  ASSERT_TRUE(report) << program.output();
  EXPECT_EQ((*report)["bridge"], "object");
  // The call reached the command dispatch, which knows no such command.
  EXPECT_EQ((*report)["invoke"], Json::parse(R"({"err": "command no_such_command not found"})"));
  EXPECT_EQ((*report)["open"],
            Json::parse(R"({"err": "address outside the shell-open scope: file:///etc/passwd"})"));
  EXPECT_TRUE(program.wait_for_output("refused to open \"file:///etc/passwd\"", 5s))
      << program.output();
  EXPECT_TRUE(
      program.wait_for_output("WARN kelvora::shell: refused the call \"keyless_call\" from \"" +
                                  server.url("localhost") + "\": the message carries no key",
                              5s))
      << program.output();
}

TEST(Bridge, APageOfAnotherHostHasNoBridgeAndItsMessagesAreRefusedQuietly) {
  ProbeServer server;
  const std::string page = server.url("127.0.0.1", "probe.html?flood=40");
  Program program(Program::Env{{"KELVORA_TEST_START_URL", page}});
  auto report = server.wait_for_report(20s);
  ASSERT_TRUE(report) << program.output();
  // Neither the script nor its key reach a page of another host.
  EXPECT_EQ((*report)["bridge"], "undefined");
  const std::string refused = "WARN kelvora::shell: refused the call \"keyless_call\" from \"" +
                              page + "\": pages of the host \"127.0.0.1\" may not use the bridge";
  EXPECT_TRUE(program.wait_for_output(refused, 5s)) << program.output();

  // 41 messages: ten are logged, then one line says the rest are not.
  std::string origin = server.url("127.0.0.1", "");
  origin.pop_back();
  const std::string suppressed = "WARN kelvora::shell: further refused calls from \"" + origin +
                                 "\" are suppressed for the rest of the minute";
  EXPECT_TRUE(program.wait_for_output(suppressed, 5s)) << program.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(program.count(refused), 10u) << program.output();
  EXPECT_EQ(program.count("further refused calls"), 1u) << program.output();
  EXPECT_EQ(program.output().find("refused to open"), std::string::npos) << program.output();
}

TEST(Bridge, APageThatNavigatesToLocalhostCannotCallWhileTheLoadIsUnderWay) {
  ProbeServer server;
  const std::string hop = server.url("127.0.0.1", "hop.html");
  Program program(Program::Env{{"KELVORA_TEST_START_URL", hop}});
  // The hop page first, then the localhost page it went to.
  auto reports = server.wait_for_reports(2, 30s);
  ASSERT_EQ(reports.size(), 2u) << program.output();
  EXPECT_EQ(reports[0], Json::parse(R"({"hop": "undefined"})"));
  EXPECT_EQ(reports[1]["bridge"], "object");
  EXPECT_EQ(reports[1]["invoke"], Json::parse(R"({"err": "command no_such_command not found"})"));

  // Its calls during the load are judged by the page that made them, not by where it is going.
  EXPECT_NE(program.output().find("refused the call \"shell|open\" from \"" + hop +
                                  "\": pages of the host \"127.0.0.1\" may not use the bridge"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("refused to open \"file:///hop"), std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("opening \"file:///hop"), std::string::npos) << program.output();
}

// A proxy that takes the head of each request, notes its first line and closes the connection
// unanswered: a stand-in that shows where a proxied load was going.
class ProxyStandIn {
 public:
  ProxyStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("the proxy stand-in cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ProxyStandIn() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Whether a request whose first line starts with `start` comes in time.
  bool wait_for_request(const std::string& start, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(requests_.begin(), requests_.end(),
                         [&](const std::string& line) { return line.starts_with(start); });
    });
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      (void)read_request(connection, "\r\n", head);
      ::close(connection);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
};

// The first line of a proxied request for `url`, up to its protocol version ("" when `url` is
// neither http nor https).
std::string proxied_request(std::string_view url) {
  if (url.starts_with("http://")) return "GET " + std::string(url) + " ";
  constexpr std::string_view https = "https://";
  if (!url.starts_with(https)) return "";
  const std::string_view rest = url.substr(https.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty()) return "";
  return "CONNECT " + std::string(host) +
         (host.find(':') == std::string_view::npos ? ":443 " : " ");
}

// Every run sends the loads of other hosts to its refusing port as a proxy; here the proxy is a
// stand-in that shows the start page's web font is one such load, so without the stand-in it
// never leaves the machine. (That loopback pages still go direct, the probe pages of the bridge
// cases show.)
TEST(Network, LoadsOfOtherHostsGoToTheProxyOfTheEnvironment) {
  const std::string font = proxied_request(KELVORA_E2E_WEB_FONT_URL);
  ASSERT_NE(font, "") << "the web font is not at a web address: " << KELVORA_E2E_WEB_FONT_URL;
  ProxyStandIn proxy;
  Program program(Program::Env{{"http_proxy", proxy.url()},
                               {"https_proxy", proxy.url()},
                               {"HTTP_PROXY", proxy.url()},
                               {"HTTPS_PROXY", proxy.url()}});
  ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
  EXPECT_TRUE(proxy.wait_for_request(font, 15s))
      << ::testing::PrintToString(proxy.requests()) << program.output();
}

#ifdef KELVORA_WEBDRIVER
// The embedded page sits at kelvora://localhost.
TEST(WebDriver, TheEmbeddedPageCallsCommandsButNotWithoutTheKey) {
  Driver session;
  auto& driver = session.program();
  auto& client = session.client();
  ASSERT_TRUE(session.start()) << driver.output();
  const std::string& base = session.base;
  auto post = [&](const std::string& path, const Json& body) { return session.post(path, body); };

  auto url = client.Get(base + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(Json::parse(url->body)["value"], "kelvora://localhost/index.html");
  auto title = client.Get(base + "/title");
  ASSERT_TRUE(title);
  EXPECT_EQ(Json::parse(title->body)["value"], "Kelvora Installer");

  auto call = post(base + "/execute/async",
                   {{"script",
                     "const done = arguments[arguments.length - 1];"
                     "window.__KELVORA__.invoke('no_such_command', {}).then("
                     "(value) => done({ok: value}), (error) => done({err: error}));"},
                    {"args", Json::array()}});
  EXPECT_EQ(call["value"], Json::parse(R"({"err": "command no_such_command not found"})"));

  // The embedded files come with their types; a key that is not embedded is a 404.
  auto fetched = post(base + "/execute/async",
                      {{"script",
                        "const done = arguments[arguments.length - 1];"
                        "const script = document.querySelector('script[type=module]').src;"
                        "Promise.all(['/index.html', script, '/assets/no-such-file.js'].map("
                        "(url) => fetch(url).then((r) => [r.status, r.headers.get('content-type')])"
                        ")).then(done, (e) => done(String(e)));"},
                       {"args", Json::array()}});
  ASSERT_TRUE(fetched["value"].is_array()) << fetched.dump();
  EXPECT_EQ(fetched["value"][0][0], 200);
  EXPECT_TRUE(fetched["value"][0][1].dump().starts_with("\"text/html")) << fetched.dump();
  EXPECT_EQ(fetched["value"][1], Json::parse(R"([200, "text/javascript"])"));
  EXPECT_EQ(fetched["value"][2][0], 404);

  post(base + "/execute/sync",
       {{"script",
         "window.webkit.messageHandlers.kelvora.postMessage("
         "{cmd: 'keyless_call', callback: 1, error: 2, payload: {}, key: 'guessed'});"},
        {"args", Json::array()}});
  EXPECT_TRUE(driver.wait_for_output(
      "refused the call \"keyless_call\" from \"kelvora://localhost/index.html\": the message "
      "carries a wrong key",
      5s))
      << driver.output();

  // Ending the session closes the window, and with it the program.
  auto ended = client.Delete(base);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 200);
  EXPECT_TRUE(
      wait_until([] { return !run("xdotool search --onlyvisible --name '^Kelvora$'"); }, 10s));
}

// The window is sent from a page of another host to localhost by the shell's own API (here the
// driver's), so the view's address names localhost at once; the old page, still calling while
// that load is under way, is judged as what it is.
TEST(WebDriver, APageSentToLocalhostIsJudgedAsItselfUntilTheNewPageCommits) {
  ProbeServer server;
  Driver session;
  ASSERT_TRUE(session.start()) << session.program().output();
  const std::string hop = server.url("127.0.0.1", "hop.html?stay");
  session.post(session.base + "/url", {{"url", hop}});
  ASSERT_TRUE(server.wait_for_report(10s)) << session.program().output();
  // The page calls every 50 ms from just before the load until the new page commits 2 s later:
  // nearly all its calls fall into the load, and the first ten of them are logged.
  session.post(session.base + "/execute/sync",
               {{"script", "window.startCalling();"}, {"args", Json::array()}});
  const std::string slow = server.url("localhost", "slow.html");
  session.post(session.base + "/url", {{"url", slow}});
  ASSERT_TRUE(session.program().wait_for_output("page loaded: " + slow))
      << session.program().output();

  const std::string refused = "refused the call \"shell|open\" from \"" + hop +
                              "\": pages of the host \"127.0.0.1\" may not use the bridge";
  EXPECT_EQ(session.program().count(refused), 10u) << session.program().output();
  EXPECT_EQ(session.program().output().find("refused to open \"file:///hop"), std::string::npos)
      << session.program().output();
  session.client().Delete(session.base);
}
#endif

}  // namespace
}  // namespace kelvora::e2e
