// The embedded page as the real window shows it, read through WebKitWebDriver: the size the web
// view gives the page below the menu bar, the bug-report panel in that size, and the typeface
// the page draws in when no host but the machine itself can be reached (the program's proxy
// refuses every other host, the web-font service among them).

#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

#ifdef KELVORA_WEBDRIVER
// The value the page's script `body` hands to its callback `done`, or null when it failed.
Json async_script(Driver& session, const std::string& body) {
  const Json answer =
      session.post(session.base + "/execute/async",
                   {{"script", "const done = arguments[arguments.length - 1];" + body},
                    {"args", Json::array()}});
  return answer.is_object() ? answer.value("value", Json()) : Json();
}

// Resolves once the home view has offered its button: the page's scripts, styles and faces are in.
constexpr const char* kPageReady =
    "const ready = () => document.querySelector('#install-btn, #busy-title')"
    "  ? document.fonts.ready.then(() => true)"
    "  : new Promise((r) => setTimeout(r, 100)).then(ready);"
    "const page = ready();";

// Keeps a picture of the window "Kelvora" in the build tree, for a person to look at.
void save_screenshot(Driver& session, const std::string& name) {
  const auto window = session.program().window("Kelvora");
  ASSERT_TRUE(window);
  fs::create_directories(KELVORA_E2E_SCREENSHOT_DIR);
  EXPECT_TRUE(run("import -window " + *window + " " + KELVORA_E2E_SCREENSHOT_DIR + "/" + name));
}

TEST(WindowPage, TheWebViewIs800By600BelowTheMenuBar) {
  Driver session;
  ASSERT_TRUE(session.start()) << session.program().output();
  const Json size =
      async_script(session, std::string(kPageReady) +
                                "page.then(() => done([innerWidth, innerHeight]), String);");
  EXPECT_EQ(size, Json::parse("[800, 600]")) << session.program().output();

  // The window itself is that much taller: the menu bar sits above the page.
  const auto window = session.program().window("Kelvora");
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
}

// The open bug-report panel leaves the navigation bar free, so its own toggle closes it again,
// and shows Send and Cancel inside the 600 px of the page.
TEST(WindowPage, TheBugReportPanelLeavesTheBarFreeAndShowsItsButtons) {
  Driver session;
  ASSERT_TRUE(session.start()) << session.program().output();
  ASSERT_TRUE(async_script(session, std::string(kPageReady) + "page.then(done);") == true);
  const std::string toggle = "#nav li:nth-child(3) button";
  EXPECT_TRUE(session.click(toggle));
  const Json layout = async_script(session, R"JS(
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
  save_screenshot(session, "window-bug-report.png");

  EXPECT_TRUE(session.click(toggle));
  EXPECT_EQ(async_script(session, R"JS(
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
  Driver session;
  ASSERT_TRUE(session.start()) << session.program().output();
  const Json seen = async_script(session, std::string(kPageReady) + R"JS(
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
  ASSERT_TRUE(seen.is_object()) << seen.dump() << session.program().output();
  EXPECT_NE(seen["family"].get<std::string>().find("Manrope Shipped"), std::string::npos)
      << seen.dump();
  EXPECT_EQ(seen["faces"].value("Manrope Shipped", ""), "loaded") << seen.dump();
  EXPECT_DOUBLE_EQ(seen["page"].get<double>(), seen["shipped"].get<double>()) << seen.dump();
  EXPECT_NE(seen["page"].get<double>(), seen["mono"].get<double>()) << seen.dump();
}

#endif

}  // namespace
}  // namespace kelvora::e2e
