// The self-updater of the real program: at start-up it finds a newer release on a loopback
// release server and asks in its own dialog, owned by the window "main". No leaves everything as
// it was; Yes downloads the release (with the progress window), verifies it, replaces the
// AppImage the program runs as, starts the new one and ends the program; a page can ask for
// another check through the bridge.

#include "../support/release_server.hpp"
#include "e2e_support.hpp"

namespace kelvora::e2e {
namespace {

constexpr const char* kDialogTitle = "A new version of Kelvora is available";
const std::string kRelease = "Kelvora-9.0.0.AppImage";

bool visible(const std::string& title) {
  auto found = run("xdotool search --onlyvisible --name '^" + title + "$'");
  return found && !found->empty();
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "kelvora-e2e-update-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(dir.data()));
    dir_ = dir;
    fs::create_directories(dir_ / "tmp");
    key_.emplace(dir_ / "key");
    kelvora::testing::write_file(dir_ / "release" / kRelease,
                                 kelvora::testing::stand_in_release("9.0.0"));
    // Slow enough (about 2 s) for the progress window to be seen.
    server_.put_file(kRelease, kelvora::testing::stand_in_release("9.0.0"),
                     kelvora::testing::Serving::Slowly);
    manifest_ = kelvora::testing::release_manifest(
                    "9.0.0", kelvora::testing::release_target(), server_.file_url(kRelease),
                    key_->sign(dir_ / "release" / kRelease), "Faster")
                    .dump();
    server_.set_manifest(200, manifest_);
    kelvora::testing::write_file(appimage(), kelvora::testing::stand_in_release("1.7.2"));
    fs::permissions(appimage(), static_cast<fs::perms>(0751));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The program, running as the AppImage stand-in, with the updater on the release server.
  std::unique_ptr<Program> start(Program::Env env = {}) {
    env["APPIMAGE"] = appimage().string();
    env["TMPDIR"] = (dir_ / "tmp").string();
    env["KELVORA_TEST_MARKER"] = marker().string();
    return std::make_unique<Program>(env, std::vector<std::string>{KELVORA_E2E_PROGRAM},
                                     Json{{"version", "1.7.2"},
                                          {"updater_endpoint", server_.endpoint()},
                                          {"updater_public_key", key_->setting()}});
  }

  fs::path appimage() const { return dir_ / "apps" / "Kelvora.AppImage"; }
  fs::path marker() const { return dir_ / "marker"; }

  fs::path dir_;
  kelvora::testing::ReleaseServer server_;
  std::optional<kelvora::testing::SigningKey> key_;
  std::string manifest_;
};

TEST_F(Updater, TheDialogOffersTheNewerReleaseAndNoLeavesEverythingAsItWas) {
  auto program = start();
  ASSERT_TRUE(program->wait_for_output(kStartPage)) << program->output();
  auto main_window = program->window("Kelvora");
  ASSERT_TRUE(main_window) << program->output();
  auto dialog = program->window(kDialogTitle, 15s);
  ASSERT_TRUE(dialog) << program->output();
  // The box belongs to the window "main".
  auto transient = run("xprop -id " + *dialog + " WM_TRANSIENT_FOR");
  ASSERT_TRUE(transient);
  EXPECT_EQ(std::stoul(transient->substr(transient->rfind(' ') + 1), nullptr, 16),
            std::stoul(*main_window))
      << *transient;

  ASSERT_TRUE(Program::keys(*dialog, "alt+n"));
  ASSERT_TRUE(wait_until([] { return !visible(kDialogTitle); }, 5s));
  ASSERT_TRUE(program->wait_for_output("the update to 9.0.0 was declined", 5s))
      << program->output();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server_.file_requests(), 0);
  EXPECT_EQ(kelvora::testing::read_file(appimage()), kelvora::testing::stand_in_release("1.7.2"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(program->wait_for_exit(0ms));
  EXPECT_TRUE(visible("Kelvora"));
  EXPECT_FALSE(visible("Kelvora update"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  ASSERT_TRUE(Program::keys(*main_window, "ctrl+q"));
  EXPECT_EQ(program->wait_for_exit(10s), 0);
}

TEST_F(Updater, YesDownloadsVerifiesReplacesTheAppImageStartsItAndEnds) {
  auto program = start();
  auto dialog = program->window(kDialogTitle, 20s);
  ASSERT_TRUE(dialog) << program->output();
  ASSERT_TRUE(Program::keys(*dialog, "alt+y"));
  EXPECT_TRUE(program->window("Kelvora update", 5s)) << program->output();
  EXPECT_EQ(program->wait_for_exit(20s), 0) << program->output();
  EXPECT_EQ(server_.file_requests(), 1);
  EXPECT_EQ(kelvora::testing::read_file(appimage()), kelvora::testing::stand_in_release("9.0.0"));
  EXPECT_EQ(kelvora::testing::file_mode(appimage()), 0751u);
  EXPECT_TRUE(
      wait_until([&] { return kelvora::testing::read_file(marker()) == "started 9.0.0\n"; }, 5s));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  const std::string out = program->output();
  for (const char* line :
       {"downloaded 50% of Kelvora 9.0.0", "the download of Kelvora 9.0.0 is verified",
        "handing over to Kelvora 9.0.0"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(Updater, CancelInTheProgressWindowStopsTheDownloadAndSaysSo) {
  server_.put_file(kRelease, kelvora::testing::stand_in_release("9.0.0"),
                   kelvora::testing::Serving::Crawling);
  auto program = start();
  auto dialog = program->window(kDialogTitle, 20s);
  ASSERT_TRUE(dialog) << program->output();
  ASSERT_TRUE(Program::keys(*dialog, "alt+y"));
  auto progress = program->window("Kelvora update", 5s);
  ASSERT_TRUE(progress) << program->output();
  ASSERT_TRUE(Program::keys(*progress, "alt+c"));
  ASSERT_TRUE(program->wait_for_output("the download of Kelvora 9.0.0 was cancelled", 5s))
      << program->output();
  // The progress window gives way to the box that says so.
  std::optional<std::string> told;
  ASSERT_TRUE(wait_until(
      [&] {
        told = program->window("Kelvora update", 0ms);
        return told && *told != *progress;
      },
      5s));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_EQ(kelvora::testing::read_file(appimage()), kelvora::testing::stand_in_release("1.7.2"));
  EXPECT_FALSE(program->wait_for_exit(0ms));
  ASSERT_TRUE(Program::keys(*told, "Return"));
  EXPECT_TRUE(wait_until([] { return !visible("Kelvora update"); }, 5s));
}

// A page at the bridge host asks for another check through the bridge's emit: the start-up
// check found nothing, this one finds the new release and shows the dialog.
TEST_F(Updater, APageAsksForACheckAndGetsTheDialog) {
  server_.set_manifest(204, "");
  server_.put_file("page.html", R"HTML(<!doctype html>
<html><head><title>asks</title></head><body><h1>asks</h1><script>
setTimeout(() => window.__KELVORA__.emit("updater-check"), 4000);
</script></body></html>)HTML",
                   kelvora::testing::Serving::Whole, "text/html");
  const std::string page =
      "http://localhost:" + std::to_string(server_.port()) + "/files/page.html";
  auto program = start({{"KELVORA_TEST_START_URL", page}});
  ASSERT_TRUE(program->wait_for_output("no update is published")) << program->output();
  ASSERT_TRUE(program->wait_for_output("page loaded: " + page)) << program->output();
  server_.set_manifest(200, manifest_);
  auto dialog = program->window(kDialogTitle, 15s);
  ASSERT_TRUE(dialog) << program->output();
  EXPECT_EQ(server_.manifest_requests(), 2);
  ASSERT_TRUE(Program::keys(*dialog, "alt+n"));
  EXPECT_TRUE(program->wait_for_output("the update to 9.0.0 was declined", 5s))
      << program->output();
  EXPECT_EQ(server_.file_requests(kRelease), 0);
}

}  // namespace
}  // namespace kelvora::e2e
