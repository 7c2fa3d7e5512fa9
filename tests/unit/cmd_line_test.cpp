// The command line of the command interpreter. The Windows tests run the same arguments through
// the real cmd.exe and look at what the program behind it received.

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace kelvora::platform::process {
namespace {

// One expected command line: `what` names the case in a failure message, `args` are the arguments
// given after the interpreter's name, and `line` is the exact text cmd_command_line must build
// from them.
struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string line;
};

// Only arguments after the first /C (in either case, as the "/D /c" row shows) are rewritten.
// Plain words stay bare, while blanks, carets, pipes and quotes put the argument in quotes, with
// inner quotes doubled. Each percent sign is closed out of the quotes: `50%` becomes "50" then a
// bare % then an empty pair. Backslashes just before any closing quote are doubled. When the
// program itself needs quotes, the whole command gets one more pair, as the script-path row shows.
TEST(CmdLineTest, ArgumentsAfterSlashCAreQuotedForCmd) {
  const Case cases[] = {
      {"plain words", {"/C", "wsl", "--version"}, R"(cmd /C wsl --version)"},
      {"a script in a folder with blanks, parentheses and &",
       {"/C", R"(C:\Program Files (x86)\K&Co\res/install-win.bat)"},
       R"(cmd /C ""C:\Program Files (x86)\K&Co\res/install-win.bat"")"},
      {"the shell command inside the distribution is one argument",
       {"/C", "wsl", "--exec", "/bin/bash", "-c", "kelvora version"},
       R"(cmd /C wsl --exec /bin/bash -c "kelvora version")"},
      {"a percent sign leaves the quotes", {"/C", "x", "50%"}, R"(cmd /C x "50"%"")"},
      {"a variable reference is not expanded", {"/C", "x", "%PATH%"}, R"(cmd /C x ""%"PATH"%"")"},
      {"carets and pipes stay inside quotes", {"/C", "x", "a^b|c"}, R"(cmd /C x "a^b|c")"},
      {"a quote is doubled", {"/C", "x", R"(say "hi")"}, R"(cmd /C x "say ""hi""")"},
      {"backslashes before the closing quote are doubled",
       {"/C", "x", R"(C:\dir with blank\)"},
       R"(cmd /C x "C:\dir with blank\\")"},
      {"backslashes before an escaped percent are doubled",
       {"/C", "x", R"(a\%)"},
       R"(cmd /C x "a\\"%"")"},
      {"an empty argument", {"/C", "x", ""}, R"(cmd /C x "")"},
      {"switches before /C are the interpreter's own", {"/D", "/c", "x"}, R"(cmd /D /c x)"},
      {"no /C", {"/?"}, R"(cmd /?)"},
  };
  // Every row runs even after one fails, and `what` names the failing row.
  for (const auto& c : cases) EXPECT_EQ(cmd_command_line("cmd", c.args), c.line) << c.what;
}

// Recognition ignores case and any leading folder with either slash kind, and allows only a bare
// name or .exe. Other extensions, longer names and the empty name are refused.
TEST(CmdLineTest, RecognisesTheInterpreterByName) {
  for (const char* name : {"cmd", "CMD", "cmd.exe", "Cmd.Exe", R"(C:\Windows\System32\cmd.exe)",
                           "C:/Windows/System32/cmd"})
    EXPECT_TRUE(is_command_interpreter(name)) << name;
  for (const char* name : {"cmd.bat", "xcmd", "cmd.exe.bak", "bash", ""})
    EXPECT_FALSE(is_command_interpreter(name)) << name;
}

}  // namespace
}  // namespace kelvora::platform::process
