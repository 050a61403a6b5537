#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

// How a list of arguments becomes the one command line a Windows process is started with. Plain
// text functions, built on every system so that their rules run under the tests everywhere; only
// the Windows process start uses them. Text is UTF-8 here and turned into UTF-16 at the start.
namespace sys {

// Appends `argument` to `line` as the C runtime (and CommandLineToArgvW) splits it back: in
// double quotes when it is empty or holds a space, tab, line feed, vertical tab or double quote;
// inside quotes a double quote is escaped with a backslash, and the backslashes right before a
// double quote (or before the closing one) are doubled. Other backslashes stay as they are.
void append_windows_argument(std::string& line, std::string_view argument);

// The command line of a program that splits it as the C runtime does: `program` first, always in
// quotes (the runtime reads the program name without backslash escapes), then every argument.
// Fails when `program` holds a double quote, which no Windows file name can.
std::expected<std::string, std::string> windows_command_line(std::string_view program,
                                                             std::span<const std::string> arguments);

// Whether Windows runs `program` through cmd.exe: its extension is bat or cmd, in any case.
bool is_batch_file(std::string_view program);

// What follows `cmd.exe /d /e:on /v:off /s /c ` to run the batch file `script` with `arguments`,
// so that each argument reaches the script as the one word it is, and no character of it is
// taken by cmd.exe as a command or a redirection: the whole is wrapped in one pair of quotes
// (which /s strips); an argument with anything but letters, digits and #$*+-./:?@\_ is quoted,
// and a double quote in it is doubled. Delayed expansion (!name!) is off (/v:off). Fails, with the
// reason, for what cannot be passed safely: a % (cmd.exe expands %name% even inside quotes), a
// line break (cmd.exe ends the command there), a NUL, or a double quote right after a backslash
// (cmd.exe and a C runtime that gets the argument from the script cannot both read it back).
std::expected<std::string, std::string> batch_command_line(std::string_view script,
                                                           std::span<const std::string> arguments);

}  // namespace sys
