#include "sys/windows_command_line.hpp"

#include <algorithm>

namespace sys {

namespace {

bool lower_equal(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// Characters cmd.exe gives no meaning to outside quotes; everything else is quoted.
bool plain_for_cmd(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // Bytes of UTF-8 sequences: letters of other scripts, no syntax.
    if (static_cast<unsigned char>(c) >= 0x80) {
        return true;
    }
    return std::string_view("#$*+-./:?@\\_").find(c) != std::string_view::npos;
}

// Appends a batch file's argument (or the batch file itself) for cmd.exe; see the header.
std::expected<void, std::string> append_batch_argument(std::string& line, std::string_view argument,
                                                       bool always_quote) {
    if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return std::unexpected("a line break or NUL cannot be passed to a batch file");
    }
    // cmd.exe expands %name% inside quotes too, and has no escape for % on its command line that
    // every cmd.exe honours (the empty substring %cd:~,% after each % is one that Wine's does not).
    if (argument.find('%') != std::string_view::npos) {
        return std::unexpected("a % cannot be passed to a batch file: cmd.exe would expand it");
    }
    if (argument.find("\\\"") != std::string_view::npos) {
        return std::unexpected("a double quote after a backslash cannot be passed to a batch file unchanged");
    }
    // A trailing backslash is quoted too: a script that adds its own quotes ("%~1") would
    // otherwise have its closing quote escaped.
    const bool quote = always_quote || argument.empty() || argument.back() == '\\' ||
                       !std::all_of(argument.begin(), argument.end(), plain_for_cmd);
    if (quote) {
        line += '"';
    }
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            line += c;
            continue;
        }
        if (c == '"') {
            // Doubled for cmd.exe, which keeps its quoted state across "", and which a program
            // the script hands the argument on to (%*) reads back as one quote, as the C runtime
            // does. After a backslash neither escape holds for both readers (the runtime wants
            // \", which cmd.exe takes as the end of the quotes): refused above.
            line += '"';
        }
        backslashes = 0;
        line += c;
    }
    if (quote) {
        line.append(backslashes, '\\');
        line += '"';
    }
    return {};
}

}  // namespace

void append_windows_argument(std::string& line, std::string_view argument) {
    if (!line.empty()) {
        line += ' ';
    }
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(2 * backslashes + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

std::expected<std::string, std::string> windows_command_line(std::string_view program,
                                                             std::span<const std::string> arguments) {
    if (program.find('"') != std::string_view::npos) {
        return std::unexpected("a program name cannot hold a double quote");
    }
    std::string line = "\"";
    line += program;
    line += '"';
    for (const std::string& argument : arguments) {
        append_windows_argument(line, argument);
    }
    return line;
}

bool is_batch_file(std::string_view program) {
    const auto dot = program.find_last_of(".\\/");
    if (dot == std::string_view::npos || program[dot] != '.') {
        return false;
    }
    const std::string_view extension = program.substr(dot + 1);
    return lower_equal(extension, "bat") || lower_equal(extension, "cmd");
}

std::expected<std::string, std::string> batch_command_line(std::string_view script,
                                                           std::span<const std::string> arguments) {
    if (script.find('"') != std::string_view::npos) {
        return std::unexpected("a batch file's name cannot hold a double quote");
    }
    std::string line = "\"";
    // The script's own name is always quoted: a path with spaces or & is common.
    if (auto added = append_batch_argument(line, script, true); !added) {
        return std::unexpected(added.error());
    }
    for (const std::string& argument : arguments) {
        line += ' ';
        if (auto added = append_batch_argument(line, argument, false); !added) {
            return std::unexpected(added.error());
        }
    }
    line += '"';
    return line;
}

}  // namespace sys
