// kelvora-headless: runs one command against the in-process window shell and prints, as JSON
// lines, everything the command asked of the shell (events, menu changes, dialogs with the
// answers given, scripts, window changes, opened addresses) and every log record, then the
// call's answer: {"ok": value} or {"err": text}.
//
//   kelvora-headless --command check_install [--args '{"name": "x"}'] [--resource-dir DIR]
//                    [--answer yes|no]... [--config settings.json] [--url URL]
//
// Exit status: 0 for an answer "ok", 1 for "err", 2 for a usage error, 3 when no answer came.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.hpp"
#include "app/menu.hpp"
#include "config/config.hpp"
#include "platform/log/log.hpp"
#include "shell/headless/headless.hpp"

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
      << "usage: kelvora-headless --command NAME [--args JSON] [--resource-dir DIR]\n"
         "         [--config-dir DIR] [--log-dir DIR] [--answer yes|no]... [--config FILE]\n"
         "         [--url URL] [--emit-failure TEXT] [--menu-failure TEXT] [--timeout SECONDS]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> command;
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
  if (!command) usage("--command is required");

  Json payload = Json::parse(args_text, nullptr, false);
  if (payload.is_discarded()) usage("--args is not valid JSON: " + args_text);

  Json overrides = Json::object();
  if (config_file) {
    std::ifstream in(*config_file);
    if (!in) usage("cannot read " + *config_file);
    overrides = Json::parse(in, nullptr, false);
    if (overrides.is_discarded()) usage(*config_file + " is not valid JSON");
  }
  auto config = kelvora::Config::compiled_with(overrides);
  if (!config) usage("bad configuration: " + config.error());

  kelvora::log::set_global_default(std::make_shared<PrintingSubscriber>());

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

  auto window = app->get_window(config->shell.windows.front().label);
  kelvora::dispatch_command(kelvora::shell::headless::make_call(window, *command, payload));

  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(timeout_seconds));
  if (!app->wait_for_answers(1, timeout)) {
    std::cerr << "kelvora-headless: no answer within " << timeout_seconds << " s\n";
    std::_Exit(3);
  }
  app->join_dialogs();
  bool ok = false;
  for (const auto& entry : app->journal()) {
    if (auto it = entry.find("answer"); it != entry.end()) ok = it->contains("ok");
  }
  std::cout.flush();
  // Leave at once: nothing else may print after the answer.
  std::_Exit(ok ? 0 : 1);
}
