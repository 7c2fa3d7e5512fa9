/*
 * Routes web UI calls to seven native commands. A fixed table maps command names to enum values in
 * both directions. dispatch_command matches the name and spawns command_task on the shared
 * runtime. command_task resolves the app from the calling window, runs the body through run_body
 * and answers the window once with an ok flag and JSON, even when the body throws.
 */
#include "app/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "app/call_arguments.hpp"
#include "node/commands.hpp"
#include "node/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "versions/commands.hpp"

namespace kelvora {
namespace {

using shell::Json;

// This one table serves both match_command and command_name. A new command needs an entry here and
// a case in run_body.
constexpr std::array<std::pair<Command, std::string_view>, 7> kCommands{{
    {Command::CheckInstall, "check_install"},
    {Command::CheckGui, "check_gui"},
    {Command::InstallDeps, "install_deps"},
    {Command::StopDaemon, "stop_daemon"},
    {Command::UninstallDaemon, "uninstall_daemon"},
    {Command::ShowVersion, "show_version"},
    {Command::ReportBug, "report_bug"},
}};

// On success the value is converted by `to_json`; on failure the error is serialized. The bool
// becomes the ok flag of the answer.
template <class T>
std::pair<bool, Json> outcome(Result<T>&& result, Json (*to_json)(T&)) {
  if (result) return {true, to_json(*result)};
  return {false, serialize_app_error(result.error())};
}

// Moves the text out of the result, which is a temporary that outcome consumes.
Json text_json(std::string& text) {
  return Json(std::move(text));
}
Json payload_json(VersionPayload& payload) {
  return serialize_version_payload(payload);
}

std::pair<bool, Json> run_body(Command command, const shell::AppHandle& handle,
                               const Json& payload) {
  switch (command) {
    case Command::CheckInstall:
      return outcome(check_install(handle), text_json);
    case Command::CheckGui:
      return outcome(check_gui(handle), text_json);
    case Command::InstallDeps:
      return outcome(install_deps(handle), text_json);
    case Command::StopDaemon:
      return outcome(stop_daemon(handle), text_json);
    case Command::UninstallDaemon:
      return outcome(uninstall_daemon(handle), text_json);
    case Command::ShowVersion:
      return outcome(show_version(handle), payload_json);
    case Command::ReportBug: {
      auto args = report_bug_arguments(payload);
      // Argument errors are answered with the plain message string, not with a serialized app
      // error.
      if (!args) return {false, Json(std::move(args.error()))};
      auto result = report_bug(handle, std::move(args->name), std::move(args->description));
      // report_bug returns no value, so a success answers with JSON null.
      if (result) return {true, Json(nullptr)};
      return {false, serialize_app_error(result.error())};
    }
  }
  // Reached only for a Command value outside the enum's listed members.
  return {false, Json("unknown command")};
}

}  // namespace

std::optional<Command> match_command(std::string_view name) {
  for (const auto& [command, text] : kCommands) {
    if (name.size() == text.size() && name == text) return command;
  }
  return std::nullopt;
}

std::string_view command_name(Command command) {
  for (const auto& [candidate, text] : kCommands) {
    if (candidate == command) return text;
  }
  // An empty name for a value that is not in the table.
  return {};
}

void command_task(Command command, shell::Call call) {
  bool ok = false;
  Json value;
  // If the window or its app is gone, no body runs and an error is prepared instead.
  shell::AppHandle handle = call.window ? call.window->app() : nullptr;
  if (!handle) {
    value = serialize_app_error(ShellError{"the calling window's application is gone"});
  } else {
    try {
      std::tie(ok, value) = run_body(command, handle, call.payload);
    } catch (const std::exception& e) {
      // A body that throws would otherwise leave the page waiting forever.
      ok = false;
      value = serialize_app_error(AnyhowError(
          fmt::format("command {} stopped unexpectedly: {}", command_name(command), e.what())));
    } catch (...) {
      ok = false;
      value = serialize_app_error(
          AnyhowError(fmt::format("command {} stopped unexpectedly", command_name(command))));
    }
  }
  // If the window itself is gone, there is nobody to answer and the call ends silently.
  if (call.window) call.window->answer(call.success_id, call.error_id, ok, value);
}

void dispatch_command(shell::Call call) {
  auto command = match_command(call.command);
  if (!command) {
    if (call.window) {
      call.window->answer(call.success_id, call.error_id, false,
                          Json("command " + call.command + " not found"));
    }
    return;
  }
  // Detached: the handle is dropped, the task runs to its end on its own.
  platform::Runtime::shared().spawn([command = *command, call = std::move(call)]() mutable {
    command_task(command, std::move(call));
  });
}

}  // namespace kelvora
