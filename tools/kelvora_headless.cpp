// kelvora-headless: runs one command against the in-process window shell and prints, as JSON
// lines, everything the command asked of the shell (events, menu changes, dialogs with the
// answers given, scripts, window changes, opened addresses) and every log record, then the
// call's answer: {"ok": value} or {"err": text}. With --menu-event it delivers one menu event to
// the window instead and prints what the menu's handler did (a dialog with its text, a script).
//
//   kelvora-headless --command check_install [--args '{"name": "x"}'] [--resource-dir DIR]
//                    [--answer yes|no]... [--config settings.json] [--url URL]
//   kelvora-headless --menu-event about [--config settings.json]
//
// The crash-reporting client runs with the configuration's DSN (none when it is empty), so that
// report_bug reaches the service the configuration names; what it still holds is sent (for at
// most 2 seconds) before the tool exits.
//
// Exit status: 0 for an answer "ok" (or a menu event handled), 1 for "err", 2 for a usage error,
// 3 when no answer came (or the menu's handler did not finish) in time.
//
// Instead of a command it runs the self-updater:
//   --update-check    the check the version command runs (events, no dialog); the answer is
//                     {"ok": {"current_version", "latest_version", "available"}} or {"err": text}
//   --update-install  the check with the dialog: on a scripted --answer yes the release is
//                     downloaded, verified and handed over (with APPIMAGE set, that file is
//                     replaced and started); the answer names the outcome, {"ok": "handed-over"}
//                     or {"err": "refused"} and so on.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/about.hpp"
#include "app/dispatch.hpp"
#include "app/menu.hpp"
#include "app/menu_events.hpp"
#include "config/config.hpp"
#include "platform/bounded_json.hpp"
#include "platform/log/log.hpp"
#include "platform/sentry/client.hpp"
#include "shell/headless/headless.hpp"
#include "shell/updater.hpp"

namespace {

using kelvora::shell::Json;
std::mutex print_mutex;

void print_line(const Json& value) {
  std::lock_guard lock(print_mutex);
  std::cout << value.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

class PrintingSubscriber : public kelvora::log::Subscriber {
 public:
  bool enabled(kelvora::log::Level level, std::string_view) const override {
    return level != kelvora::log::Level::Trace;
  }
  void record(const kelvora::log::Record& record) override {
    Json log = Json::object();
    log["level"] = kelvora::log::level_name(record.level);
    log["target"] = record.target;
    log["message"] = record.message;
    for (const auto& field : record.fields) log[field.name] = field.value;
    print_line(Json{{"log", log}});
  }
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr
      << "kelvora-headless: " << problem << "\n"
      << "usage: kelvora-headless (--command NAME [--args JSON] | --menu-event ID) [--resource-dir "
         "DIR]\n"
         "         [--config-dir DIR] [--log-dir DIR] [--answer yes|no]... [--config FILE]\n"
         "         [--url URL] [--emit-failure TEXT] [--menu-failure TEXT] [--timeout SECONDS]\n"
         "       kelvora-headless --update-check|--update-install [--config FILE] [--answer "
         "yes|no]\n";
  std::exit(2);
}

// The self-updater's check (`install` false) or its check with the dialog, on this thread.
int run_updater(const std::shared_ptr<kelvora::shell::headless::HeadlessApp>& app, bool install) {
  namespace updater = kelvora::shell::updater;
  bool ok = false;
  Json answer;
  if (install) {
    const auto outcome = updater::check_and_offer(app);
    ok = outcome == updater::Outcome::HandedOver || outcome == updater::Outcome::UpToDate ||
         outcome == updater::Outcome::Declined || outcome == updater::Outcome::DownloadHint;
    answer = Json{{ok ? "ok" : "err", updater::outcome_name(outcome)}};
  } else {
    auto result = kelvora::shell::run_update_check(app);
    ok = result.has_value();
    answer = ok ? Json{{"ok",
                        {{"current_version", result->current_version},
                         {"latest_version", result->latest_version},
                         {"available", result->available}}}}
                : Json{{"err", result.error().message}};
  }
  app->join_dialogs();
  print_line(answer);
  std::cout.flush();
  std::_Exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> command;
  std::optional<std::string> menu_event;
  enum class Update { None, Check, Install } update = Update::None;
  std::string args_text = "{}";
  std::optional<std::string> config_file;
  double timeout_seconds = 3600;
  kelvora::shell::headless::Options options;

  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) usage("missing value after " + std::string(args[i]));
      return std::string(args[++i]);
    };
    std::string_view flag = args[i];
    if (flag == "--command")
      command = value();
    else if (flag == "--menu-event")
      menu_event = value();
    else if (flag == "--update-check")
      update = Update::Check;
    else if (flag == "--update-install")
      update = Update::Install;
    else if (flag == "--args")
      args_text = value();
    else if (flag == "--resource-dir")
      options.resource_dir = value();
    else if (flag == "--config-dir")
      options.config_dir = value();
    else if (flag == "--log-dir")
      options.log_dir = value();
    else if (flag == "--config")
      config_file = value();
    else if (flag == "--url")
      options.start_url = value();
    else if (flag == "--emit-failure")
      options.emit_failure = value();
    else if (flag == "--menu-failure")
      options.menu_failure = value();
    else if (flag == "--answer") {
      std::string answer = value();
      if (answer != "yes" && answer != "no") usage("--answer takes yes or no, not " + answer);
      options.answers.push_back(answer == "yes");
    } else if (flag == "--timeout") {
      try {
        timeout_seconds = std::stod(value());
      } catch (const std::exception&) {
        usage("--timeout takes a number of seconds");
      }
    } else {
      usage("unknown option " + std::string(flag));
    }
  }
  if (int(command.has_value()) + int(menu_event.has_value()) + int(update != Update::None) != 1)
    usage("give one of --command, --menu-event, --update-check and --update-install");

  // Read as the bridge reads a page's arguments: nested at most 128 levels, an unpaired
  // surrogate U+FFFD. The error says where the text breaks, quoting only a little of it.
  auto payload = kelvora::platform::parse_bounded_json(
      kelvora::platform::replace_lone_surrogate_escapes(args_text));
  if (!payload) usage("--args is not valid JSON: " + payload.error());

  Json overrides = Json::object();
  if (config_file) {
    std::ifstream in(*config_file);
    if (!in) usage("cannot read " + *config_file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = kelvora::platform::parse_bounded_json(text);
    if (!read) usage(*config_file + " is not valid JSON: " + read.error());
    overrides = std::move(*read);
  }
  auto config = kelvora::Config::compiled_with(overrides);
  if (!config) usage("bad configuration: " + config.error());

  kelvora::log::set_global_default(std::make_shared<PrintingSubscriber>());

  std::unique_ptr<kelvora::sentry::ClientGuard> crash_reporting;
  if (!config->crash_reporting_dsn.empty()) {
    auto dsn = kelvora::sentry::parse_dsn(config->crash_reporting_dsn);
    if (!dsn) usage("bad configuration: crash_reporting_dsn: " + dsn.error());
    kelvora::sentry::ClientOptions client;
    client.dsn = std::move(*dsn);
    client.release = kelvora::release_label(*config);
    // A tool run is no installed program: its crashes are the test's to see, not the service's.
    client.capture_crashes = false;
    crash_reporting = kelvora::sentry::init(std::move(client));
  }
  const auto leave = [](int status) {
    std::cout.flush();
    kelvora::sentry::flush(std::chrono::seconds(2));
    std::_Exit(status);
  };

  options.settings = config->shell;
  options.menu = kelvora::build_app_menu();
  options.on_entry = [](const Json& entry) {
    if (auto it = entry.find("answer"); it != entry.end()) {
      print_line(*it);
    } else {
      print_line(entry);
    }
  };
  auto app = kelvora::shell::headless::HeadlessApp::create(std::move(options));
  app->manage(*config);

  if (update != Update::None) return run_updater(app, update == Update::Install);

  auto window = app->get_window(config->shell.windows.front().label);
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(timeout_seconds));
  if (menu_event) {
    kelvora::handle_menu_event(kelvora::shell::MenuEvent{*menu_event, window});
    if (!kelvora::wait_for_about_boxes(timeout)) {
      std::cerr << "kelvora-headless: the menu event was not handled within " << timeout_seconds
                << " s\n";
      leave(3);
    }
    app->join_dialogs();
    leave(0);
  }

  kelvora::dispatch_command(
      kelvora::shell::headless::make_call(window, *command, std::move(*payload)));
  if (!app->wait_for_answers(1, timeout)) {
    std::cerr << "kelvora-headless: no answer within " << timeout_seconds << " s\n";
    leave(3);
  }
  app->join_dialogs();
  bool ok = false;
  for (const auto& entry : app->journal()) {
    if (auto it = entry.find("answer"); it != entry.end()) ok = it->contains("ok");
  }
  // Leave at once: nothing else may print after the answer.
  leave(ok ? 0 : 1);
}
