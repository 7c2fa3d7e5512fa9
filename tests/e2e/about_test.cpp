// The About item in the real window: the box opens over the window with the product's
// description and one line per component, while the window goes on reacting; each press opens a
// box of its own.

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

constexpr std::string_view kAboutTitle = "Kelvora AI Node";

// The node's version endpoint (answering after `delay`) and the registry's tag list.
class NodeVersionStandIn {
 public:
  explicit NodeVersionStandIn(std::chrono::milliseconds delay) {
    server_.Get("/version", [delay](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      res.set_content("v1.5.0\n", "text/plain");
    });
    server_.Get("/tags/list", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"manifest": {"sha256:a": {"tag": ["latest", "v1.5.0"]}}})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([&] { return server_.is_running(); }, 5s);
  }
  ~NodeVersionStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::size_t about_boxes() {
  auto found = run("xdotool search --onlyvisible --name '^" + std::string(kAboutTitle) + "$'");
  if (!found) return 0;
  return static_cast<std::size_t>(std::count(found->begin(), found->end(), '\n'));
}

TEST(About, OpensTheBoxWithTheThreeVersionsWhileTheWindowKeepsReacting) {
  // The web interface's endpoint answers after 4 s (within its bound of 5); every other service
  // refuses and the WSL double is empty, so the app and the daemon read n/a.
  NodeVersionStandIn node(4s);
  Program program({}, {KELVORA_E2E_PROGRAM},
                  Json{{"node_version_address", node.url("/version")},
                       {"registry_tags_url", node.url("/tags/list")}});
  ASSERT_TRUE(program.wait_for_output(kStartPage)) << program.output();
  auto window = program.window("Kelvora");
  ASSERT_TRUE(window);

  ASSERT_TRUE(Program::keys(*window, "F10 Right Down Return"));
  ASSERT_TRUE(program.wait_for_output("menu event: about", 5s)) << program.output();
  // While the versions are collected the window reloads its page on Ctrl+R.
  ASSERT_TRUE(Program::keys(*window, "ctrl+r"));
  ASSERT_TRUE(wait_until([&] { return program.count(kStartPage) >= 2; }, 10s)) << program.output();
  EXPECT_EQ(about_boxes(), 0u) << "the box opened before the versions were in";

  ASSERT_TRUE(wait_until([] { return about_boxes() == 1; }, 15s)) << program.output();
  const std::string text =
      "The Kelvora AI node can be deployed in one click and automates the deployment and "
      "management of any blockchain node.\\n\\nApp version: n/a\\nDaemon version: n/a\\nGUI "
      "version: 1.5.0 (up to date)\\n";
  EXPECT_NE(program.output().find("dialog shown title=\"Kelvora AI Node\" text=\"" + text + "\""),
            std::string::npos)
      << program.output();
  // The two lookups that failed are noted, the one that answered is not.
  EXPECT_EQ(program.count("get app version: "), 1u) << program.output();
  EXPECT_EQ(program.count("get daemon version: WSL distribution is not running"), 1u);
  EXPECT_EQ(program.count("get gui version: "), 0u);

  // A second press opens a second box beside the first.
  ASSERT_TRUE(Program::keys(*window, "F10 Right Down Return"));
  EXPECT_TRUE(wait_until([] { return about_boxes() == 2; }, 15s)) << program.output();
}

}  // namespace
}  // namespace kelvora::e2e
