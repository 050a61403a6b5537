/*
 * Turns absolute paths into component lists and rewrites them so that symbolic links are followed
 * or `.` and `..` are folded away. `normalize_lexically` works on the text alone, while
 * `resolve_links` walks the components left to right and checks each prefix on disk with `lstat`.
 * `strip_prefix` then takes the part below a root from either result. Both walks share
 * `split_into`, which drops empty components, and `join`, which rebuilds the prefix that is
 * checked.
 */
#include "selection/path_resolution.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace selection {
namespace {

// Limits that stop a link cycle or a growing chain of link targets from looping forever or using
// unbounded memory.
constexpr int kMaxLinks = 32;
constexpr std::size_t kMaxComponents = 2048;

std::string join(const Components& components) {
    std::string out;
    for (const auto& c : components) {
        out += '/';
        out += c;
    }
    // No components means the root itself, so the result is never an empty string.
    return out.empty() ? "/" : out;
}

// Appends the components of `text` (split at '/') to `out`, empty ones dropped.
template <class Sink>
void split_into(std::string_view text, Sink&& sink) {
    std::size_t start = 0;
    // The `<=` lets the last piece, after the final '/', be emitted. For "/a" the loop skips the
    // empty piece at 0, emits "a" and ends once `start` reaches 3.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            sink(std::string(text.substr(start, end - start)));
        }
        start = end + 1;
    }
}

util::Result<std::string> read_link(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
            return util::fail(util::system_error(fmt::format("failed to read link {}", path), errno));
        }
        // readlink neither terminates the text nor reports truncation, so a result that fills the
        // whole buffer may be cut short. Only a shorter one is taken; otherwise the buffer doubles
        // and the read is repeated.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

Components normalize_lexically(const std::filesystem::path& absolute) {
    Components out;
    split_into(absolute.native(), [&](std::string c) {
        if (c == ".") {
            return;
        }
        if (c == "..") {
            if (!out.empty()) {
                out.pop_back();
            }
            return;
        }
        out.push_back(std::move(c));
    });
    return out;
}

util::Result<Components> resolve_links(const Components& path) {
    std::deque<std::string> pending(path.begin(), path.end());
    Components done;
    int links = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            if (done.empty()) {
                return util::fail(util::Error("'..' leads above the root"));
            }
            done.pop_back();
            continue;
        }
        done.push_back(std::move(component));
        // Checked before any `lstat`, so a path that is already too long fails at its first
        // component.
        if (done.size() + pending.size() > kMaxComponents) {
            return util::fail(util::Error(fmt::format("more than {} path components", kMaxComponents)));
        }
        const std::string current = join(done);
        struct stat st {};
        // `lstat` rather than `stat`, so the link itself is seen rather than what it points to.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            continue;  // missing components stay as they are
        }
        if (++links > kMaxLinks) {
            return util::fail(util::Error(fmt::format("more than {} symbolic links", kMaxLinks)));
        }
        auto target = read_link(current);
        if (!target) {
            return util::fail(target.error());
        }
        // The link's own name goes, which leaves `done` as the link's directory, where a relative
        // target starts. The target's parts go in front of what is still pending, so they are
        // resolved, links included, before the rest.
        done.pop_back();
        if (!target->empty() && target->front() == '/') {
            done.clear();
        }
        std::vector<std::string> parts;
        split_into(*target, [&](std::string c) { parts.push_back(std::move(c)); });
        pending.insert(pending.begin(), parts.begin(), parts.end());
        if (done.size() + pending.size() > kMaxComponents) {
            return util::fail(util::Error(fmt::format("more than {} path components", kMaxComponents)));
        }
    }
    return done;
}

// `rest` is written only when the function returns true.
bool strip_prefix(const Components& path, const Components& root, Components& rest) {
    if (path.size() < root.size()) {
        return false;
    }
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (path[i] != root[i]) {
            return false;
        }
    }
    rest.assign(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
    return true;
}

}  // namespace selection
