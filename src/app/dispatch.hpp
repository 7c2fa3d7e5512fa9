#pragma once
// The one door from the web UI to the native side: seven named commands. The dispatch matches
// the name and starts the command as its own task; the task decodes the arguments, runs the
// body and answers the call exactly once.

#include <optional>
#include <string_view>

#include "shell/shell.hpp"

namespace kelvora {

enum class Command {
  CheckInstall,
  CheckGui,
  InstallDeps,
  StopDaemon,
  UninstallDaemon,
  ShowVersion,
  ReportBug,
};

// The command of that exact name (whole length, case-sensitive), if any.
std::optional<Command> match_command(std::string_view name);
std::string_view command_name(Command command);

// The command hook of the window shell, on the event-loop thread: starts the matching command's
// task on the shared runtime and returns at once, or answers "command <name> not found".
void dispatch_command(shell::Call call);

// One matched call from start to answer, on the calling thread.
void command_task(Command command, shell::Call call);

}  // namespace kelvora
