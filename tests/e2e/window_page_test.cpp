// The embedded page as the real window shows it, read through WebKitWebDriver: the size the web
// view gives the page below the menu bar, and the typeface the page draws in when no host but the
// machine itself can be reached.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "../support/fake_crash_server.hpp"
#include "../support/files.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The standard output of a shell command line run with a time limit, or nothing on failure.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(("timeout -k 2 10 " + command).c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// WebKitWebDriver in a session of its own (so that the program it starts, and that program's web
// processes, end with it), and one driver session on the test-configured program. Every service
// the program knows is a refusing loopback port, and so is the proxy for every other host: the
// web-font service among them, as on a machine without a network.
class Session {
 public:
  Session() {
    const fs::path config = dir_.path() / "test-config.json";
    const std::string dead = "http://127.0.0.1:" + std::to_string(services_.port());
    kelvora::testing::write_file(config, Json{{"variant", "windows"},
                                              {"crash_reporting_dsn", services_.dsn()},
                                              {"user_feedback_url", dead + "/feedback/"},
                                              {"latest_version_url", dead + "/latest-version"},
                                              {"registry_tags_url", dead + "/v2/tags/list"},
                                              {"node_gui_address", dead},
                                              {"node_version_address", dead + "/version"},
                                              {"updater_endpoint", dead + "/latest.json"}}
                                             .dump());
    fs::create_directories(dir_.path() / "wsl");
    const char* path = std::getenv("PATH");
    kelvora::testing::EnvChanges env{
        {"KELVORA_TEST_CONFIG", config.string()},
        {"KELVORA_WSL_STATE", (dir_.path() / "wsl").string()},
        {"PATH", std::string(KELVORA_FAKES_DIR) + "/bin:" + (path ? path : "/usr/bin:/bin")},
        {"HOME", dir_.path().string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
        {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"NO_COLOR", "1"},
        {"no_proxy", "localhost,127.0.0.1,::1"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"}};
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      env[name] = dead;
    driver_ = kelvora::testing::start_child(
        {"/usr/bin/setsid", KELVORA_WEBDRIVER, "--port=" + std::to_string(port_)}, env,
        dir_.path());
    client_.set_connection_timeout(2s);
    client_.set_read_timeout(30s);
  }

  ~Session() {
    if (!base_.empty()) client_.Delete(base_);
    ::kill(-driver_.pid, SIGTERM);
    if (!wait_until([&] { return ::waitpid(driver_.pid, nullptr, WNOHANG) == driver_.pid; }, 3s)) {
      ::kill(-driver_.pid, SIGKILL);
      ::waitpid(driver_.pid, nullptr, 0);
    }
    ::kill(-driver_.pid, SIGKILL);
  }

  // Starts the driver's session; false when the driver or the program did not come up.
  bool start() {
    if (!wait_until(
            [&] {
              auto res = client_.Get("/status");
              return res && res->status == 200;
            },
            10s))
      return false;
    const Json capabilities{
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", KELVORA_E2E_PROGRAM}, {"args", Json::array({"--automation"})}}}}}}}};
    const Json session = post("/session", capabilities);
    if (!session.contains("value") || !session["value"].contains("sessionId")) return false;
    base_ = "/session/" + session["value"]["sessionId"].get<std::string>();
    return true;
  }

  // The value the page's script `body` hands to its callback `done`, or null when it failed.
  Json script(const std::string& body) {
    const Json answer = post(base_ + "/execute/async",
                             {{"script", "const done = arguments[arguments.length - 1];" + body},
                              {"args", Json::array()}});
    return answer.is_object() ? answer.value("value", Json()) : Json();
  }

  // Clicks the element that `xpath` selects as a user would (the driver refuses when another
  // element would take the click); the driver's error otherwise.
  std::optional<std::string> click(const std::string& xpath) {
    const Json found = post(base_ + "/element", {{"using", "xpath"}, {"value", xpath}});
    constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";
    if (!found.is_object() || !found["value"].is_object() || !found["value"].contains(kElement))
      return "not found: " + found.dump();
    const Json clicked =
        post(base_ + "/element/" + found["value"][kElement].get<std::string>() + "/click",
             Json::object());
    if (clicked.is_object() && clicked.contains("value") && clicked["value"].is_null())
      return std::nullopt;
    return clicked.dump();
  }

  // What the program and the driver wrote, for a failure's message.
  std::string output() const {
    return kelvora::testing::read_file(driver_.out_file) +
           kelvora::testing::read_file(driver_.err_file);
  }

 private:
  Json post(const std::string& path, const Json& body) {
    auto res = client_.Post(path, body.dump(), "application/json");
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }

  kelvora::testing::TempDir dir_;
  kelvora::testing::RefusingPort services_;
  int port_ = free_port();
  kelvora::testing::ChildRun driver_;
  httplib::Client client_{"127.0.0.1", port_};
  std::string base_;
};

// Resolves once the home view has offered its button: the page's scripts, styles and faces are in.
constexpr const char* kPageReady =
    "const ready = () => document.querySelector('#install-btn, #busy-title')"
    "  ? document.fonts.ready.then(() => true) : new Promise((r) => setTimeout(r, "
    "100)).then(ready);"
    "const page = ready();";

// The window's X id, taken from the visible window titled "Kelvora".
std::optional<std::string> kelvora_window() {
  const auto found = run("xdotool search --onlyvisible --name '^Kelvora$'");
  if (!found || found->empty()) return std::nullopt;
  return found->substr(0, found->find('\n'));
}

void save_screenshot(const std::string& name) {
  fs::create_directories(KELVORA_E2E_SCREENSHOT_DIR);
  const auto window = kelvora_window();
  ASSERT_TRUE(window);
  EXPECT_TRUE(run("import -window " + *window + " " + KELVORA_E2E_SCREENSHOT_DIR + "/" + name));
}

TEST(WindowPage, TheWebViewIs800By600BelowTheMenuBar) {
  Session session;
  ASSERT_TRUE(session.start()) << session.output();
  const Json size = session.script(std::string(kPageReady) +
                                   "page.then(() => done([innerWidth, innerHeight]), String);");
  EXPECT_EQ(size, Json::parse("[800, 600]")) << session.output();

  // The window itself is that much taller: the menu bar sits above the page.
  const auto window = kelvora_window();
  ASSERT_TRUE(window);
  const auto geometry = run("xdotool getwindowgeometry " + *window);
  ASSERT_TRUE(geometry);
  const auto at = geometry->find("Geometry: ");
  ASSERT_NE(at, std::string::npos) << *geometry;
  int width = 0, height = 0;
  ASSERT_EQ(std::sscanf(geometry->c_str() + at, "Geometry: %dx%d", &width, &height), 2);
  EXPECT_EQ(width, 800);
  EXPECT_GT(height, 600) << "no room for the menu bar";
  EXPECT_LT(height, 660) << *geometry;
  // For a person to look at: the menu bar above the whole page.
  save_screenshot("window-800x600.png");
}

// The open bug-report panel leaves the navigation bar free, so its own toggle closes it again,
// and shows Send and Cancel inside the 600 px of the page.
TEST(WindowPage, TheBugReportPanelLeavesTheBarFreeAndShowsItsButtons) {
  Session session;
  ASSERT_TRUE(session.start()) << session.output();
  ASSERT_TRUE(session.script(std::string(kPageReady) + "page.then(done);") == true);
  const std::string toggle = "//nav//button[normalize-space()='Report a bug']";
  EXPECT_EQ(session.click(toggle), std::nullopt);
  const Json layout = session.script(R"JS(
    const settled = () => {
      const panel = document.querySelector('#report-bug');
      if (!panel || getComputedStyle(panel).opacity !== '1') return setTimeout(settled, 50);
      const bottom = (s) => document.querySelector(s).getBoundingClientRect().bottom;
      done({ nav: bottom('#nav'), top: panel.getBoundingClientRect().top,
             send: bottom('#send-bug-report'), cancel: bottom('#cancel-bug-report'),
             scrolls: panel.scrollHeight > panel.clientHeight, height: innerHeight });
    };
    settled();
  )JS");
  ASSERT_TRUE(layout.is_object()) << layout.dump();
  EXPECT_GE(layout["top"].get<double>(), layout["nav"].get<double>()) << layout.dump();
  EXPECT_LE(layout["send"].get<double>(), layout["height"].get<double>()) << layout.dump();
  EXPECT_LE(layout["cancel"].get<double>(), layout["height"].get<double>()) << layout.dump();
  EXPECT_FALSE(layout["scrolls"].get<bool>()) << layout.dump();
  save_screenshot("window-bug-report.png");

  EXPECT_EQ(session.click(toggle), std::nullopt);
  EXPECT_EQ(session.script(R"JS(
    const gone = (n) => !document.querySelector('#report-bug') ? done(true)
      : n > 0 ? setTimeout(() => gone(n - 1), 50) : done(false);
    gone(40);
  )JS"),
            true);
}

// The font service is unreachable, so the page's first font family has no face; the text must be
// drawn in the face the page ships (the widths of the same text in the page's font and in the
// shipped face alone agree), not in the monospace fallback.
TEST(WindowPage, OfflineTheTextIsDrawnInTheShippedFont) {
  Session session;
  ASSERT_TRUE(session.start()) << session.output();
  const Json seen = session.script(std::string(kPageReady) + R"JS(
    page.then(() => document.fonts.load('20px "Manrope Shipped"')).then(() => {
      const width = (family) => {
        const probe = document.createElement('span');
        probe.textContent = 'Welcome to Kelvora! Install the node 0123456789';
        probe.style.cssText = 'position:absolute;white-space:nowrap;font-size:20px';
        if (family) probe.style.fontFamily = family;
        document.body.append(probe);
        const w = probe.getBoundingClientRect().width;
        probe.remove();
        return w;
      };
      const faces = {};
      document.fonts.forEach((f) => { faces[f.family.replace(/["']/g, '')] = f.status; });
      done({ family: getComputedStyle(document.body).fontFamily, faces,
             page: width(null), shipped: width('"Manrope Shipped"'), mono: width('monospace') });
    }, (e) => done(String(e)));
  )JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump() << session.output();
  EXPECT_NE(seen["family"].get<std::string>().find("Manrope Shipped"), std::string::npos)
      << seen.dump();
  EXPECT_EQ(seen["faces"].value("Manrope Shipped", ""), "loaded") << seen.dump();
  EXPECT_DOUBLE_EQ(seen["page"].get<double>(), seen["shipped"].get<double>()) << seen.dump();
  EXPECT_NE(seen["page"].get<double>(), seen["mono"].get<double>()) << seen.dump();
}

}  // namespace

// Each case runs on a display of its own: without one, the test program starts itself again
// under xvfb-run.
int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list");
  if (!listing && !std::getenv("KELVORA_E2E_XVFB")) {
    ::setenv("KELVORA_E2E_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>(KELVORA_XVFB_RUN), const_cast<char*>("-a"),
                            const_cast<char*>("-s"), const_cast<char*>("-screen 0 1280x1024x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(KELVORA_XVFB_RUN, args.data());
    std::perror("xvfb-run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
