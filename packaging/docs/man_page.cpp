// The manual page frondelle(1), in the man macros of roff. Its synopsis, options and commands
// come from the help tables; only the sections that `--help` has no room for are written here.
#include "docs/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace docs {

namespace {

// One piece of text for the page: a backslash printed as such, a line that would begin with a
// control character made plain, and `code` set in bold with its hyphens as minus signs (what
// is typed on a command line).
std::string roff(std::string_view text) {
    std::string out;
    bool in_code = false;
    bool line_start = true;
    for (const char c : text) {
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        line_start = c == '\n';
        if (c == '`') {
            out += in_code ? "\\fR" : "\\fB";
            in_code = !in_code;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && in_code) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (in_code) {
        out += "\\fR";
    }
    return out;
}

// A usage line: the words typed as they are in bold, the placeholders in italics, the brackets
// and dots plain.
std::string roff_usage(std::string_view usage) {
    std::string out;
    std::size_t i = 0;
    while (i < usage.size()) {
        const auto run = [&](auto belongs) {
            const std::size_t start = i;
            while (i < usage.size() && belongs(static_cast<unsigned char>(usage[i]))) {
                ++i;
            }
            return usage.substr(start, i - start);
        };
        const auto c = static_cast<unsigned char>(usage[i]);
        if (std::islower(c) || c == '-') {
            std::string word(run([](unsigned char x) { return std::islower(x) || std::isdigit(x) || x == '-'; }));
            std::string escaped;
            for (const char x : word) {
                escaped += x == '-' ? std::string("\\-") : std::string(1, x);
            }
            out += fmt::format("\\fB{}\\fR", escaped);
        } else if (std::isupper(c)) {
            out += fmt::format("\\fI{}\\fR", run([](unsigned char x) { return std::isupper(x) || x == '_' || x == '|'; }));
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

std::vector<std::string_view> paragraphs(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find("\n\n");
        out.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    }
    return out;
}

std::string term(const cli::ArgHelp& arg) {
    std::string out;
    if (arg.long_name.empty()) {
        return fmt::format("[\\fI{}\\fR]{}", arg.value_name, arg.multiple ? "..." : "");
    }
    const auto names = option_names(arg);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string escaped;
        for (const char c : names[i]) {
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        }
        out += fmt::format("{}\\fB{}\\fR", i == 0 ? "" : ", ", escaped);
    }
    if (takes_value(arg)) {
        out += fmt::format(" \\fI<{}>\\fR{}", arg.value_name, arg.multiple ? "..." : "");
    }
    return out;
}

void render_arg(std::string& out, const cli::ArgHelp& arg) {
    out += fmt::format(".TP\n{}\n", term(arg));
    const auto parts = paragraphs(arg.long_help.empty() ? arg.help : arg.long_help);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += ".IP\n";
        }
        std::string text(parts[i]);
        std::replace(text.begin(), text.end(), '\n', ' ');
        out += roff(text) + "\n";
    }
    if (!arg.possible_values.empty()) {
        out += ".IP\nPossible values:\n.RS\n";
        for (const auto& value : arg.possible_values) {
            out += fmt::format(".IP \\(bu 2\n\\fB{}\\fR: {}\n", roff(value.name), roff(value.help));
        }
        out += ".RE\n";
    }
    if (!arg.default_shown.empty()) {
        out += fmt::format(".IP\nDefault: \\fB{}\\fR.\n", roff(arg.default_shown));
    }
}

std::string lower_first(std::string_view text) {
    std::string out(text);
    if (!out.empty()) {
        out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    }
    return out;
}

constexpr std::string_view description = R"~(frondelle runs the commands that its configuration files name, linters and formatters,
on the files staged for the next commit, usually from git's pre-commit hook, and stages what
they change, so that a formatter's fixes become part of the commit.
.PP
It never loses uncommitted work. Before any command runs, the index and every dirty tracked
file are saved as an entry on git's stash, and files with unstaged edits get their staged
content put into the working tree, so that the commands see what will be committed. Afterwards
the unstaged edits come back. When a command fails or the run is interrupted, the working tree
and the index are put back as they were; should even that fail, the entry stays, and
\fBfrondelle recover\fR brings it back.
.PP
Without a command, frondelle runs on the staged files. \fB\-\-diff\fR, \fB\-\-unstaged\fR,
\fB\-\-files\fR and \fB\-\-all\fR pick other files; then nothing is stashed and nothing is
staged.
)~";

constexpr std::string_view tail_sections = R"~(.SH CONFIGURATION
A configuration maps glob patterns to the commands to run on the files they match:
.PP
.RS
.nf
"*.{js,ts}": eslint \-\-fix
"*.py":
  \- ruff format
  \- ruff check
.fi
.RE
.PP
For each selected file, frondelle looks for a configuration in the file's directory and then
in each directory above it, up to the top of the working tree; the nearest one governs the
file. Patterns are relative to the configuration's directory; a pattern without a slash matches
a file name at any depth. Commands are split into words as a POSIX shell would, started without
a shell, with the matched files appended as absolute paths, in the configuration's directory,
with the project's \fInode_modules/.bin\fR, \fIvendor/bin\fR and \fI.venv/bin\fR before
\fBPATH\fR. \fBfrondelle check\fR reports every problem of every configuration file.
.SH ENVIRONMENT
.TP
.B FRONDELLE
\fB0\fR or \fBfalse\fR: skip the run, with one notice, and succeed.
.TP
.B FRONDELLE_SKIP
Patterns to skip, separated by commas and written as in the configuration.
.TP
.B NO_COLOR
Any value but the empty one turns colours off.
.TP
.B CLICOLOR
\fB0\fR turns colours off.
.TP
.B CLICOLOR_FORCE
Any value but the empty one and \fB0\fR turns colours on, also when standard error is not a
terminal.
.SH FILES
.TP
.IR .frondelle.yml ", " .frondelle.yaml ", " .frondelle.json ", " .frondelle.jsonc ", " .frondelle.json5
A configuration, in YAML or JSON5; in each directory the first of these names that is a regular
file.
.TP
.I $GIT_DIR/hooks/pre-commit
The hook that \fBfrondelle init\fR writes (or the one under \fBcore.hooksPath\fR).
.SH "EXIT STATUS"
.TP
.B 0
Success, also when no file or no pattern matched, and for \fBinit\fR outside a repository.
.TP
.B 1
A command failed or was cancelled, or the run, \fBinit\fR, \fBcheck\fR or \fBrecover\fR failed.
.TP
.B 2
The command line was rejected.
.SH "SEE ALSO"
.BR git (1),
.BR githooks (5),
.BR git\-stash (1)
)~";

}  // namespace

std::string render_man_page(const std::vector<Command>& all) {
    const Command& program = all.front();
    std::string out;
    out += fmt::format(".\\\" The manual page of frondelle {}, made from its help texts. Do not edit.\n",
                       cli::program_version);
    out += fmt::format(".TH FRONDELLE 1 \"\" \"frondelle {}\" \"User Commands\"\n", cli::program_version);
    out += ".SH NAME\n";
    out += fmt::format("frondelle \\- {}\n", roff(lower_first(program.help.about)));

    out += ".SH SYNOPSIS\n";
    bool first = true;
    const auto synopsis_line = [&](std::string_view usage) {
        if (!first) {
            out += ".br\n";
        }
        first = false;
        out += roff_usage(usage) + "\n";
    };
    for (const auto& usage : program.help.usage) {
        if (usage.find("<COMMAND>") == std::string::npos) {
            synopsis_line(usage);
        }
    }
    for (std::size_t i = 1; i < all.size(); ++i) {
        for (const auto& usage : all[i].help.usage) {
            synopsis_line(usage);
        }
    }

    out += ".SH DESCRIPTION\n";
    out += description;

    out += ".SH OPTIONS\n";
    for (const auto& option : program.help.options) {
        render_arg(out, option);
    }

    out += ".SH COMMANDS\n";
    for (std::size_t i = 1; i < all.size(); ++i) {
        const Command& command = all[i];
        out += fmt::format(".SS {}\n", roff_usage(command.help.usage.front()));
        out += roff(command.help.about) + ".\n";
        for (const auto& argument : command.help.arguments) {
            render_arg(out, argument);
        }
        for (const auto& option : command.help.options) {
            // -h and --help are described once, under OPTIONS.
            const bool shared = std::ranges::any_of(program.help.options, [&](const cli::ArgHelp& o) {
                return o.long_name == option.long_name;
            });
            if (!shared) {
                render_arg(out, option);
            }
        }
    }
    out += tail_sections;
    return out;
}

}  // namespace docs
