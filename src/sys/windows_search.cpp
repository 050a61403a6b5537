/*
 * Splits and joins Windows PATH values and lists the file names a program word may stand for under
 * PATHEXT, as pure text work that touches no file system. split_windows_path also splits PATHEXT
 * itself, so the quoting and empty-entry rules hold there too. join_windows_path writes text that
 * split_windows_path reads back to the same entries.
 */
#include "sys/windows_search.hpp"

#include <algorithm>

namespace sys {

namespace {

// ASCII-only lowering: bytes outside 'A'..'Z', including those of UTF-8 sequences, pass unchanged,
// so the comparison does not depend on a locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_in_any_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::vector<std::string> split_windows_path(std::string_view value) {
    std::vector<std::string> entries;
    std::string entry;
    bool quoted = false;
    // Each '"' flips the quoted mode and is dropped, so `C:\bin;;"D:\a;b"` gives "C:\bin" and
    // "D:\a;b". An unclosed quote keeps the rest of the value, ';' included, in one entry.
    for (const char c : value) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            if (!entry.empty()) {
                entries.push_back(std::move(entry));
            }
            // A moved-from string is valid but unspecified, so clear() is needed before the next
            // entry is built into it.
            entry.clear();
        } else {
            entry += c;
        }
    }
    // The last entry has no ';' after it, so it is pushed here.
    if (!entry.empty()) {
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::string> join_windows_path(std::span<const std::string> entries) {
    std::string value;
    for (const std::string& entry : entries) {
        // split_windows_path treats every '"' as a toggle and drops it, so no way of writing such
        // an entry would read back unchanged.
        if (entry.find('"') != std::string::npos) {
            return std::nullopt;
        }
        // A ';' goes only between pieces already written, so an empty first entry adds nothing; a
        // later empty entry leaves ";;", which splitting drops.
        if (!value.empty()) {
            value += ';';
        }
        if (entry.find(';') != std::string::npos) {
            // The whole entry is quoted, so split_windows_path keeps its ';' and removes the
            // quotes.
            value += '"' + entry + '"';
        } else {
            value += entry;
        }
    }
    return value;
}

std::vector<std::string> windows_program_names(std::string_view word, std::optional<std::string_view> pathext) {
    // PATHEXT uses the PATH rules, so ";" or "" yields no entries and falls back to the default
    // list, just as nullopt does.
    std::vector<std::string> extensions = split_windows_path(pathext.value_or(""));
    if (extensions.empty()) {
        extensions = {".COM", ".EXE", ".BAT", ".CMD"};
    }
    // The extension of the word's last component, if it has one.
    const auto last = word.find_last_of("\\/:");
    // Only the part after the last '\', '/' or ':' can carry the extension. For "dir.cmd\tool" the
    // base is "tool", so the directory's ".cmd" is not taken for one.
    const std::string_view base = last == std::string_view::npos ? word : word.substr(last + 1);
    const auto dot = base.rfind('.');
    std::vector<std::string> names;
    // A leading dot is not an extension: ".cmd" has none, so it yields only ".cmd.CMD".
    if (dot != std::string_view::npos && dot > 0) {
        const std::string_view extension = base.substr(dot);
        if (std::any_of(extensions.begin(), extensions.end(),
                        [&](const std::string& known) { return same_in_any_case(known, extension); })) {
            // The word as written is tried first, and only when its extension matches one in any
            // case, so "Tool.EXE" matches ".exe".
            names.emplace_back(word);
        }
    }
    // Every extension is appended even when the word already has one, so "tool.exe" also yields
    // "tool.exe.exe".
    for (const std::string& extension : extensions) {
        names.push_back(std::string(word) + extension);
    }
    return names;
}

}  // namespace sys
