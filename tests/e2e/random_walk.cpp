#include "random_walk.hpp"

#include "support/process.hpp"
#include "support/temp_repo.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

namespace random_walk {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;

// ---------------------------------------------------------------------------------------------
// Texts

// `text` as one word for the shell.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// `text` as the argument of printf: the same bytes back (line feeds written as \n).
std::string printf_argument(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return quote(out);
}

// Output of a -z option made readable: one record a line.
std::string lines(std::string text) {
    std::ranges::replace(text, '\0', '\n');
    return text;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every leading directory of `path`, from the top: "a", "a/b" for "a/b/c".
std::vector<std::string> parents(const std::string& path) {
    std::vector<std::string> out;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        out.push_back(path.substr(0, slash));
    }
    return out;
}

// The relative way up from the directory holding `path` to the working tree's root.
std::string up_to_root(const std::string& path) {
    std::string out;
    for (std::size_t i = 0; i < parents(path).size(); ++i) {
        out += "../";
    }
    return out;
}

bool is_regular_mode(std::uint32_t mode) {
    return mode == 0100644 || mode == 0100755;
}

// What the formatter does to a file.
std::string formatted(std::string text) {
    for (std::size_t at = text.find("line 7"); at != std::string::npos; at = text.find("line 7", at)) {
        text.replace(at, 6, "line seven");
    }
    return text;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string join(const std::set<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        out += (out.empty() ? "" : ", ") + p;
    }
    return out.empty() ? "(none)" : out;
}

// ---------------------------------------------------------------------------------------------
// The world a walk happens in: <dir>/repo is the working tree, <dir>/outside what links point
// out to, <dir>/tools the formatter and its log, <dir>/expect the state made by git alone.

constexpr std::string_view formatter_script = R"sh(log="$(dirname "$0")/log"
for f; do
  if [ -L "$f" ] || [ ! -f "$f" ]; then printf 'not a file\t%s\n' "$f" >> "$log"; continue; fi
  if grep -q 'line 7' "$f"; then change=changed; else change=same; fi
  printf '%s\t%s\t%s\t%s\n' "$(git hash-object --no-filters -- "$f")" "$(readlink -f -- "$f")" "$change" "$f" >> "$log"
  sed -i 's/line 7/line seven/' "$f"
done
if [ -n "${FIX_FAIL:-}" ]; then exit 1; fi
)sh";

class World {
public:
    explicit World(fs::path frondelle) : m_frondelle(std::move(frondelle)) {
        m_env = test_support::test_env(home());
        m_env["GIT_OPTIONAL_LOCKS"] = std::nullopt;
        m_env["FIX_FAIL"] = std::nullopt;
        fs::create_directories(home());
    }

    fs::path dir() const { return m_dir.path(); }
    fs::path repo() const { return dir() / "repo"; }
    fs::path expect() const { return dir() / "expect"; }
    fs::path outside() const { return dir() / "outside"; }
    fs::path log() const { return dir() / "tools" / "log"; }
    fs::path home() const { return dir() / "home"; }
    const fs::path& frondelle() const { return m_frondelle; }

    ProcessResult run(std::vector<std::string> argv, const fs::path& cwd, std::string input = {},
                      std::map<std::string, std::optional<std::string>> extra = {}) const {
        ProcessOptions options;
        options.cwd = cwd;
        options.env = m_env;
        for (auto& [k, v] : extra) {
            options.env[k] = v;
        }
        options.input = std::move(input);
        return test_support::run_process(argv, options);
    }
    ProcessResult sh(const std::string& script, const fs::path& cwd) const { return run({"sh", "-c", script}, cwd); }
    // git's answer, read without letting git write the index on the side.
    ProcessResult git(std::vector<std::string> args, const fs::path& cwd, std::string input = {}) const {
        args.insert(args.begin(), {"git", "--no-optional-locks"});
        return run(std::move(args), cwd, std::move(input));
    }

private:
    test_support::TempDir m_dir;
    fs::path m_frondelle;
    std::map<std::string, std::optional<std::string>> m_env;
};

// ---------------------------------------------------------------------------------------------
// What git and the file system say about a state

struct Node {
    enum class Type : std::uint8_t { File, Dir, Link, Other };
    Type type = Type::Other;
    mode_t perms = 0;
    std::string content;  // File: the bytes; Link: the target
};

std::string describe(const Node& node) {
    switch (node.type) {
        case Node::Type::File:
            return fmt::format("file {:04o} {:?}", node.perms, node.content);
        case Node::Type::Dir:
            return fmt::format("dir {:04o}", node.perms);
        case Node::Type::Link:
            return fmt::format("link -> {}", node.content);
        case Node::Type::Other:
            return "other";
    }
    return "";
}

// Every entry below `root`, not following links; the top-level `.git` left out.
std::map<std::string, Node> snapshot_tree(const fs::path& root) {
    std::map<std::string, Node> out;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(dir.empty() ? root : root / dir, ec)) {
            const std::string name = item.path().filename().string();
            if (dir.empty() && name == ".git") {
                continue;
            }
            const std::string rel = dir.empty() ? name : dir + "/" + name;
            struct stat st {};
            if (::lstat(item.path().c_str(), &st) != 0) {
                continue;
            }
            Node node;
            node.perms = st.st_mode & 07777;
            if (S_ISREG(st.st_mode)) {
                node.type = Node::Type::File;
                node.content = read_bytes(item.path());
            } else if (S_ISDIR(st.st_mode)) {
                node.type = Node::Type::Dir;
                pending.push_back(rel);
            } else if (S_ISLNK(st.st_mode)) {
                node.type = Node::Type::Link;
                node.perms = 0;
                node.content = fs::read_symlink(item.path(), ec).string();
            }
            out[rel] = std::move(node);
        }
    }
    return out;
}

struct IndexEntry {
    std::uint32_t mode = 0;
    std::string id;
    int stage = 0;
};

struct Tracked {
    char x = '.';  // HEAD against the index
    char y = '.';  // the index against the working tree
    std::uint32_t worktree_mode = 0;
    std::uint32_t head_mode = 0;
    bool unmerged = false;
};

struct Observed {
    std::map<std::string, std::vector<IndexEntry>> index;  // by path, stages in order
    std::map<std::string, char> tag;                       // ls-files -v, of the first stage
    std::map<std::string, Tracked> status;                 // tracked paths git reports
    std::set<std::string> untracked;
    std::map<std::string, Node> files;
    bool merging = false;
    bool has_head = false;
    std::string head;        // HEAD's commit id
    std::string raw_index;   // ls-files -s, as printed
    std::string raw_status;  // status --porcelain=v2, as printed
    std::string git_error;   // what git said when it could not read the state

    bool is_file(const std::string& path) const {
        const auto it = files.find(path);
        return it != files.end() && it->second.type == Node::Type::File;
    }
    bool is_dir(const std::string& path) const {
        const auto it = files.find(path);
        return it != files.end() && it->second.type == Node::Type::Dir;
    }
    // A leading directory of `path` is a symbolic link: git takes the path for deleted, and
    // nothing below it is in the working tree.
    bool beyond_link(const std::string& path) const {
        for (const auto& parent : parents(path)) {
            const auto it = files.find(parent);
            if (it != files.end() && it->second.type == Node::Type::Link) {
                return true;
            }
            if (it == files.end() || it->second.type != Node::Type::Dir) {
                return false;
            }
        }
        return false;
    }
    // Something stands where the file belongs: a directory at the path, or a file in place of one
    // of its directories. The staged content cannot be put there for a command.
    bool occupied(const std::string& path) const {
        if (is_dir(path)) {
            return true;
        }
        for (const auto& parent : parents(path)) {
            const auto it = files.find(parent);
            if (it == files.end()) {
                return false;
            }
            if (it->second.type != Node::Type::Dir) {
                return true;
            }
        }
        return false;
    }
    bool skip_worktree(const std::string& path) const {
        const auto it = tag.find(path);
        return it != tag.end() && (it->second == 'S' || it->second == 's');
    }
    bool assume_unchanged(const std::string& path) const {
        const auto it = tag.find(path);
        return it != tag.end() && std::islower(static_cast<unsigned char>(it->second)) != 0;
    }
};

Observed observe(const World& world, const fs::path& root) {
    Observed o;
    // "T mode id stage\tpath": the tag of -v, then the entry.
    const auto ls = world.git({"ls-files", "-s", "-v", "-z"}, root);
    o.raw_index = lines(ls.out);
    for (const auto& record : split(ls.out, '\0')) {
        const std::size_t tab = record.find('\t');
        if (tab == std::string::npos || record.size() < 2) {
            continue;
        }
        const auto fields = split(record.substr(2, tab - 2), ' ');
        IndexEntry entry;
        entry.mode = static_cast<std::uint32_t>(std::stoul(fields.at(0), nullptr, 8));
        entry.id = fields.at(1);
        entry.stage = std::stoi(fields.at(2));
        const std::string path = record.substr(tab + 1);
        o.index[path].push_back(entry);
        o.tag.try_emplace(path, record[0]);
    }
    const auto status = world.git({"status", "--porcelain=v2", "-z", "-uall", "--no-renames", "--branch"}, root);
    o.raw_status = lines(status.out);
    if (ls.status != 0 || status.status != 0) {
        o.git_error = ls.err + status.err;
    }
    for (const auto& record : split(status.out, '\0')) {
        if (record.starts_with("# branch.oid ")) {
            o.head = record.substr(13);
            o.has_head = o.head != "(initial)";
            continue;
        }
        if (record.starts_with("? ")) {
            o.untracked.insert(record.substr(2));
            continue;
        }
        const bool ordinary = record.starts_with("1 ");
        if (!ordinary && !record.starts_with("u ")) {
            continue;
        }
        // "1 XY sub mH mI mW hH hI path", "u XY sub m1 m2 m3 mW h1 h2 h3 path"
        const int fields = ordinary ? 8 : 10;
        std::size_t at = 0;
        std::vector<std::string> parts;
        for (int i = 0; i < fields; ++i) {
            const std::size_t space = record.find(' ', at);
            parts.push_back(record.substr(at, space - at));
            at = space + 1;
        }
        Tracked t;
        t.x = parts[1][0];
        t.y = parts[1][1];
        t.unmerged = !ordinary;
        t.worktree_mode = static_cast<std::uint32_t>(std::stoul(parts[ordinary ? 5 : 6], nullptr, 8));
        t.head_mode = ordinary ? static_cast<std::uint32_t>(std::stoul(parts[3], nullptr, 8)) : 0;
        o.status[record.substr(at)] = t;
    }
    o.files = snapshot_tree(root);
    o.merging = fs::exists(root / ".git" / "MERGE_HEAD");
    return o;
}

// ---------------------------------------------------------------------------------------------
// What each mode must select, worked out from git's answers

std::set<std::string> expect_staged(const Observed& o) {
    std::set<std::string> out;
    for (const auto& [path, entries] : o.index) {
        const IndexEntry& first = entries.front();
        const auto st = o.status.find(path);
        // An unmerged path is a change whatever HEAD holds; otherwise git says what is staged. An
        // intent-to-add entry (".A", or "DA" where HEAD has the path) stages nothing yet.
        const bool changed = first.stage != 0 || (st != o.status.end() && st->second.x != '.' && st->second.x != 'D' &&
                                                  st->second.y != 'A');
        // Where something else stands (a directory at the path, a file in place of one of its
        // directories), the program does not show the staged file to the commands.
        if (changed && is_regular_mode(first.mode) && !o.skip_worktree(path) && !o.beyond_link(path) &&
            !o.occupied(path)) {
            out.insert(path);
        }
    }
    return out;
}

// `maybe` receives the paths whose choice git leaves open: an assume-unchanged file that differs
// from its entry (git trusts the bit and looks no further; the program may look).
std::set<std::string> expect_unstaged(const Observed& o, std::set<std::string>& maybe) {
    std::set<std::string> out;
    for (const auto& [path, t] : o.status) {
        const auto entry = o.index.find(path);
        if (entry == o.index.end() || o.skip_worktree(path)) {
            continue;
        }
        if (t.unmerged) {
            if (t.worktree_mode != 0 && is_regular_mode(entry->second.front().mode)) {
                out.insert(path);
            }
            continue;
        }
        if (t.y == '.' || t.y == 'D') {
            continue;
        }
        const std::uint32_t mode = t.y == 'T' ? t.worktree_mode : entry->second.front().mode;
        if (is_regular_mode(mode)) {
            out.insert(path);
        }
    }
    for (const auto& path : o.untracked) {
        if (o.is_file(path)) {
            out.insert(path);
        }
    }
    for (const auto& [path, entries] : o.index) {
        if (o.assume_unchanged(path)) {
            maybe.insert(path);
        }
    }
    return out;
}

std::set<std::string> expect_all(const Observed& o) {
    std::set<std::string> out;
    for (const auto& [path, entries] : o.index) {
        const bool regular = std::ranges::any_of(entries, [](const IndexEntry& e) { return is_regular_mode(e.mode); });
        if (regular && !o.skip_worktree(path) && o.is_file(path)) {
            out.insert(path);
        }
    }
    for (const auto& path : o.untracked) {
        if (o.is_file(path)) {
            out.insert(path);
        }
    }
    return out;
}

// `raw` is `git diff-tree -r -z --no-renames OLD NEW`.
std::set<std::string> expect_diff(const Observed& o, const std::string& raw) {
    std::set<std::string> out;
    const auto records = split(raw, '\0');
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        // ":old-mode new-mode old-id new-id status", then the path
        const auto fields = split(records[i], ' ');
        if (fields.size() < 5 || fields[4] == "D") {
            continue;
        }
        const std::string& path = records[i + 1];
        const auto mode = static_cast<std::uint32_t>(std::stoul(fields[1], nullptr, 8));
        if (is_regular_mode(mode) && o.index.contains(path) && !o.skip_worktree(path) && o.is_file(path)) {
            out.insert(path);
        }
    }
    return out;
}

// What `--files ARG` must select; nullopt when the program must refuse ARG as missing.
// `forbidden` receives a path below a link: it must not be selected, refused or not.
std::optional<std::set<std::string>> expect_files(const Observed& o, const std::string& arg,
                                                  std::set<std::string>& forbidden) {
    const std::set<std::string> all = expect_all(o);
    if (arg == ".") {
        return all;
    }
    if (o.beyond_link(arg)) {
        forbidden.insert(arg);
        return std::set<std::string>{};
    }
    const auto it = o.files.find(arg);
    if (it == o.files.end()) {
        return std::nullopt;
    }
    if (it->second.type != Node::Type::Dir) {
        return std::set<std::string>{arg};
    }
    std::set<std::string> out;
    for (const auto& path : all) {
        if (path.starts_with(arg + "/")) {
            out.insert(path);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The program's answers

struct Outline {
    int status = -1;
    std::set<std::string> files;
    std::set<std::string> configs;
    std::string text;  // what it printed, for a report
};

// A name as the program prints it, quoted the way git quotes names that are not plain, read back.
std::string unquote(const std::string& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return text;
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] != '\\' || i + 2 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            default:
                if (c >= '0' && c <= '7' && i + 2 < text.size()) {
                    out += static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0'));
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// A dry run: the files of the outline's single command are the selection.
Outline dry_run(const World& world, const std::vector<std::string>& args) {
    std::vector<std::string> argv{world.frondelle().string(), "--dry-run"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = world.run(argv, world.repo());
    Outline out;
    out.status = result.status;
    out.text = result.out + result.err;
    for (const auto& line : split(result.out, '\n')) {
        if (!line.empty() && line[0] != ' ') {
            out.configs.insert(unquote(line));
        } else if (line.starts_with("      ") && line.size() > 6 && line[6] != ' ') {
            out.files.insert(unquote(line.substr(6)));
        }
    }
    return out;
}

std::string set_difference_text(const std::set<std::string>& expected, const std::set<std::string>& actual,
                                const std::set<std::string>& maybe = {}) {
    std::set<std::string> missing;
    std::set<std::string> extra;
    std::ranges::set_difference(expected, actual, std::inserter(missing, missing.end()));
    std::ranges::set_difference(actual, expected, std::inserter(extra, extra.end()));
    std::erase_if(missing, [&](const std::string& p) { return maybe.contains(p); });
    std::erase_if(extra, [&](const std::string& p) { return maybe.contains(p); });
    if (missing.empty() && extra.empty()) {
        return {};
    }
    std::string out;
    if (!missing.empty()) {
        out += fmt::format("  not selected, git says it should be: {}\n", join(missing));
    }
    if (!extra.empty()) {
        out += fmt::format("  selected, git says it should not be: {}\n", join(extra));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The random steps

const std::vector<std::string> pool_dirs{"", "a/", "a/b/", "c d/", "e/", "p/"};
const std::vector<std::string> pool_names{"f.txt", "g.md", "h", "\xc3\xbc.txt"};
const std::vector<std::string> pool_subdirs{"a", "a/b", "c d", "e", "p"};

// What lies beside the working tree: a directory outside it for links to point to, with a file
// and a configuration no run may read, and the formatter.
std::string surroundings() {
    std::string s;
    s += "mkdir -p outside tools\n";
    s += "printf 'line 7\\n' > outside/a.txt\n";
    s += "printf '\"*\": touch config-was-read\\n' > outside/.frondelle.yml\n";
    s += fmt::format("cat > tools/fix.sh <<'EOF'\n{}EOF\n", formatter_script);
    return s;
}

// The configuration of the working tree, which git ignores so that no mode selects it.
constexpr std::string_view configuration =
    "printf '.frondelle.yml\\n' >> .git/info/exclude\n"
    "printf '\"*\": sh ../tools/fix.sh\\n' > .frondelle.yml\n";

class Generator {
public:
    explicit Generator(std::uint64_t seed) : m_rng(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(m_rng() % n); }
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
    template <class C>
    const typename C::value_type& pick(const C& items) {
        auto it = items.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(below(items.size())));
        return *it;
    }

    std::string content() {
        std::string out;
        const std::size_t lines = 2 + below(9);
        for (std::size_t i = 0; i < lines; ++i) {
            out += fmt::format("line {}\n", 1 + below(9));
        }
        return out;
    }

    // An edit of `text`: one or two lines changed, a line added or one removed.
    std::string edited(const std::string& text) {
        auto lines = split(text, '\n');
        const std::size_t edits = 1 + below(2);
        for (std::size_t i = 0; i < edits; ++i) {
            const std::size_t what = below(4);
            const std::string line = fmt::format("line {}", 1 + below(9));
            if (lines.empty() || what == 0) {
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(below(lines.size() + 1)), line);
            } else if (what == 1 && lines.size() > 1) {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(below(lines.size())));
            } else {
                lines[below(lines.size())] = line;
            }
        }
        std::string out;
        for (const auto& l : lines) {
            out += l + "\n";
        }
        return out;
    }

    std::string pool_path() { return pick(pool_dirs) + pick(pool_names); }

    std::string setup() {
        std::string s = surroundings();
        s += "git init -q -b main repo\ncd repo\n";
        s += "git config user.name Walker && git config user.email walker@example.com && git config core.autocrlf "
             "false\n";
        // In a sparse checkout git takes a skip-worktree file present on disk for an ordinary one
        // (unless told to expect such files); the program trusts the bit. Told so, git does too.
        s += "git config sparse.expectFilesOutsideOfPatterns true\n";
        const std::size_t version = below(4);
        if (version >= 2) {
            s += fmt::format("git config index.version {}\n", version);
        }
        const bool many = chance(20);
        if (many) {
            s += "git config feature.manyFiles true\n";
        }
        const bool split_index = chance(30);
        if (split_index) {
            s += "git config core.splitIndex true\n";
            if (chance(50)) {
                s += "git config splitIndex.maxPercentChange 0\n";
            }
        }
        const bool untracked_cache = !many && chance(30);
        if (untracked_cache) {
            s += "git config core.untrackedCache true\n";
        }
        s += configuration;
        s += "mkdir -p a/b 'c d' e\n";
        for (const std::string path : {"f.txt", "a/g.md", "a/b/h", "c d/\xc3\xbc.txt", "e/f.txt"}) {
            s += fmt::format("printf {} > {}\n", printf_argument(content()), quote(path));
        }
        s += "git add -A && git commit -q -m initial\n";
        if (split_index) {
            s += "git update-index --split-index\n";
        }
        if (untracked_cache) {
            s += "git update-index --untracked-cache && git status -s > /dev/null\n";
        }
        // git cannot keep a sparse index split.
        if (chance(25)) {
            m_sparse_index = !chance(50) && !split_index;
            s += m_sparse_index ? "git sparse-checkout set --cone --sparse-index a 'c d'\n"
                                : "git sparse-checkout set --cone a 'c d'\n";
        }
        return s;
    }

    Step run_step() {
        Step step;
        step.kind = Step::Kind::Run;
        step.failing = chance(35);
        if (chance(15)) {
            step.text = chance(50) ? "--all" : "--unstaged";
            return step;
        }
        const std::size_t scope = below(3);
        step.text = scope == 0 ? "" : scope == 1 ? "--stash tracked" : "--stash untracked";
        return step;
    }

    std::string shell_step(const Observed& o, std::size_t number);

    // The `--files` argument checked after a step: the root, a directory or any path.
    std::vector<std::string> files_arguments(const Observed& o) {
        std::vector<std::string> candidates{"."};
        for (const auto& [path, node] : o.files) {
            if (path != ".frondelle.yml") {
                candidates.push_back(path);
            }
        }
        for (const auto& [path, entries] : o.index) {
            candidates.push_back(path);
        }
        return {pick(candidates)};
    }

private:
    std::mt19937_64 m_rng;
    // git 2.39 crashes on intent-to-add entries in a sparse index: while one is in use, no
    // intent-to-add entry is made, and none may exist when one is made.
    bool m_sparse_index = false;
};

std::string Generator::shell_step(const Observed& o, std::size_t number) {
    std::vector<std::string> files;     // regular files in the working tree, the configuration left out
    std::vector<std::string> tracked;   // index paths
    std::vector<std::string> clean;     // tracked files git sees no change in at all
    std::vector<std::string> modified;  // tracked files with unstaged changes
    std::vector<std::string> unmerged;
    std::vector<std::string> untracked;
    std::vector<std::string> dirs;
    bool intent_to_add = false;
    std::vector<std::string> removable;  // anything in the working tree
    for (const auto& [path, node] : o.files) {
        if (path == ".frondelle.yml") {
            continue;
        }
        removable.push_back(path);
        if (node.type == Node::Type::File) {
            files.push_back(path);
        } else if (node.type == Node::Type::Dir) {
            dirs.push_back(path);
        }
    }
    for (const auto& [path, entries] : o.index) {
        tracked.push_back(path);
        const auto st = o.status.find(path);
        if (st == o.status.end() && o.is_file(path) && !o.assume_unchanged(path) && !o.skip_worktree(path)) {
            clean.push_back(path);
        }
        // An intent-to-add entry is invisible to HEAD's side, whatever its file's state.
        if (st != o.status.end() && !st->second.unmerged &&
            (st->second.y == 'A' || (st->second.x == '.' && st->second.head_mode == 0))) {
            intent_to_add = true;
        }
        if (st != o.status.end() && st->second.unmerged) {
            unmerged.push_back(path);
        } else if (st != o.status.end() && st->second.y == 'M') {
            modified.push_back(path);
        }
    }
    for (const auto& path : o.untracked) {
        untracked.push_back(path);
    }
    // A path a file can be written at: every leading directory a directory or absent.
    auto writable = [&](const std::string& path) {
        for (const auto& parent : parents(path)) {
            const auto it = o.files.find(parent);
            if (it != o.files.end() && it->second.type != Node::Type::Dir) {
                return false;
            }
        }
        const auto it = o.files.find(path);
        return it == o.files.end() || it->second.type == Node::Type::File;
    };
    auto write = [&](const std::string& path, const std::string& text) {
        const std::string dir = parent_of(path);
        return (dir.empty() ? "" : fmt::format("mkdir -p {} && ", quote(dir))) +
               fmt::format("printf {} > {}", printf_argument(text), quote(path));
    };

    for (int attempt = 0; attempt < 50; ++attempt) {
        // A merge in progress ends sooner or later, as users end theirs.
        const std::size_t op = o.merging && chance(25) ? 92 : below(100);
        if (op < 12) {  // a new file or a new version of one
            const std::string path = pool_path();
            if (writable(path)) {
                return write(path, content());
            }
        } else if (op < 26 && !files.empty()) {  // an edit
            const std::string& path = pick(files);
            if (!o.beyond_link(path)) {
                return write(path, edited(o.files.at(path).content));
            }
        } else if (op < 30 && !removable.empty()) {
            const std::string& path = pick(removable);
            return fmt::format("rm -rf {}", quote(path));
        } else if (op < 40) {
            if (chance(20)) {
                return chance(50) ? "git add -A" : "git add -u";
            }
            std::vector<std::string> candidates = files;
            candidates.insert(candidates.end(), tracked.begin(), tracked.end());
            if (!candidates.empty()) {
                return fmt::format("git add -- {}", quote(pick(candidates)));
            }
        } else if (op < 46 && !modified.empty()) {  // a partial add: the first hunk only
            return fmt::format("git diff -U0 -- {} | awk '/^@@/ {{ n++ }} n < 2' | git apply --cached --unidiff-zero -",
                               quote(pick(modified)));
        } else if (op < 50 && !tracked.empty()) {
            return fmt::format(fmt::runtime(chance(70) ? "git rm -q -r --cached -- {}" : "git rm -q -r -f -- {}"),
                               quote(pick(tracked)));
        } else if (op < 53 && !untracked.empty() && !m_sparse_index) {
            return fmt::format("git add -N -- {}", quote(pick(untracked)));
        } else if (op < 59 && !tracked.empty()) {
            static const char* const flags[] = {"--assume-unchanged", "--no-assume-unchanged", "--skip-worktree",
                                                "--no-skip-worktree"};
            return fmt::format("git update-index {} -- {}", flags[below(4)], quote(pick(tracked)));
        } else if (op < 62 && !files.empty()) {  // a file becomes a directory
            const std::string& path = pick(files);
            return fmt::format("rm -f {0} && mkdir {0} && printf {1} > {0}/inner.txt", quote(path),
                               printf_argument(content()));
        } else if (op < 65 && !dirs.empty()) {  // a directory becomes a file
            const std::string& path = pick(dirs);
            return fmt::format("rm -rf {0} && printf {1} > {0}", quote(path), printf_argument(content()));
        } else if (op < 71) {  // a symbolic link, where a file or a directory was or where nothing was
            const std::string path = chance(50) ? pool_path() : pick(pool_subdirs);
            if (!writable(path) && !o.is_dir(path)) {
                continue;
            }
            const std::string up = up_to_root(path);
            std::string target;
            switch (below(6)) {
                case 0:
                    target = up + "../outside";
                    break;
                case 1:
                    target = up + "../outside/a.txt";
                    break;
                case 2:
                    target = base_name(path);
                    break;  // itself: a loop
                case 3:
                    target = "nowhere";
                    break;
                case 4:
                    target = up + pick(pool_subdirs);
                    break;
                default:
                    target = up + pool_path();
                    break;
            }
            const std::string dir = parent_of(path);
            return fmt::format("rm -rf {0} && {1}ln -s {2} {0}", quote(path),
                               dir.empty() ? "" : fmt::format("mkdir -p {} && ", quote(dir)), quote(target));
        } else if (op < 76 && !files.empty()) {
            const std::string& path = pick(files);
            return fmt::format(fmt::runtime(chance(50) ? "chmod +x {}" : "chmod -x {}"), quote(path));
        } else if (op < 78 && !dirs.empty()) {
            const std::string& path = pick(dirs);
            return fmt::format(fmt::runtime(chance(60) ? "chmod 700 {}" : "chmod 755 {}"), quote(path));
        } else if (op < 84) {
            return fmt::format(
                fmt::runtime(chance(80) ? "git commit -q -m 'step {}'" : "git commit -q -a -m 'step {}'"), number);
        } else if (op < 86) {
            if (chance(50) && !tracked.empty()) {
                return fmt::format("git checkout -q -- {}", quote(pick(tracked)));
            }
            return "git reset -q";
        } else if (op < 90) {  // another form of index
            switch (below(8)) {
                case 0:
                    return fmt::format("git update-index --index-version {}", 2 + below(3));
                case 1:
                    m_sparse_index = false;
                    return "git config index.sparse false && git update-index --split-index";
                case 2:
                    return "git update-index --no-split-index";
                case 3:
                    return "git update-index --untracked-cache && git status -s > /dev/null";
                case 4:
                    return "git update-index --no-untracked-cache";
                case 5:
                    return "git config feature.manyFiles true && git update-index --index-version 4";
                case 6:
                    if (chance(50) || intent_to_add) {
                        return "git sparse-checkout set --cone a 'c d'";
                    }
                    m_sparse_index = true;
                    return "git config core.splitIndex false && git update-index --no-split-index && "
                           "git sparse-checkout set --cone --sparse-index a";
                default:
                    m_sparse_index = false;
                    return "git sparse-checkout disable";
            }
        } else if (op < 95 && (o.merging || chance(60))) {  // merges
            if (o.merging) {
                if (!unmerged.empty() && chance(60)) {
                    const std::string& path = pick(unmerged);
                    return chance(70) ? fmt::format("git add -- {}", quote(path))
                                      : fmt::format("git rm -q --cached -- {}", quote(path));
                }
                return chance(50) ? "git merge --abort" : "git commit -q --no-edit";
            }
            if (!o.has_head || clean.empty()) {
                continue;
            }
            // A side commit and a commit on this branch that both change every line of one
            // clean file, then the merge of the side: a conflict there.
            const std::string& path = pick(clean);
            const std::size_t lines = split(o.files.at(path).content, '\n').size();
            std::string side;
            std::string ours;
            for (std::size_t i = 0; i < lines; ++i) {
                side += fmt::format("side {}\n", 1 + below(9));
                ours += fmt::format("line 7 ours {}\n", i);
            }
            return fmt::format(
                "export GIT_INDEX_FILE=.git/side-index && git read-tree HEAD && "
                "git update-index --cacheinfo 100644,$(printf {1} | git hash-object -w --stdin),{0} && "
                "side=$(git commit-tree $(git write-tree) -p HEAD -m side) && rm -f .git/side-index && "
                "unset GIT_INDEX_FILE && printf {2} > {0} && git add -- {0} && git commit -q -m 'ours {3}' && "
                "git merge -q --no-edit \"$side\"",
                quote(path), printf_argument(side), printf_argument(ours), number);
        } else {  // ignore files, one read from the index alone among them
            const std::string dir = chance(70) ? "" : pick(pool_subdirs) + "/";
            if (!writable(dir + ".gitignore")) {
                continue;
            }
            static const char* const patterns[] = {"*.md", "h", "e/", "*.txt", "b/"};
            std::string text = std::string(patterns[below(5)]) + "\n";
            const std::string path = dir + ".gitignore";
            std::string script = write(path, text);
            if (chance(30)) {
                script += fmt::format(" && git add -f -- {0} && git update-index --skip-worktree -- {0} && rm {0}",
                                      quote(path));
            }
            return script;
        }
    }
    return "git status -s > /dev/null";
}

// ---------------------------------------------------------------------------------------------
// The checks

// The form of the index: version (2 and 3 taken as one: git writes 3 only while an entry needs
// the extended flags), split, sparse.
std::string index_form(const World& world, const fs::path& root) {
    const std::string bytes = read_bytes(root / ".git" / "index");
    std::string out = bytes.size() >= 8 && bytes[7] == 4 ? "version 4" : "version 2 or 3";
    if (!test_support::trim_end(world.git({"rev-parse", "--shared-index-path"}, root).out).empty()) {
        out += ", split";
    }
    const auto sparse = world.git({"ls-files", "--sparse", "-z"}, root).out;
    if (sparse.find(std::string_view("/\0", 2)) != std::string::npos) {
        out += ", sparse";
    }
    return out;
}

// Everything a run may not change in git's view of the index.
struct IndexView {
    std::string entries;  // ls-files -s
    std::string tags;     // ls-files -v
    std::string flags;    // the flags of ls-files --debug, by entry
    std::string resolve_undo;
    std::string status;
};

IndexView index_view(const World& world, const fs::path& root) {
    IndexView v;
    v.entries = world.git({"ls-files", "-s"}, root).out;
    v.tags = world.git({"ls-files", "-v"}, root).out;
    std::string path;
    for (const auto& line : split(world.git({"ls-files", "--debug"}, root).out, '\n')) {
        if (!line.starts_with("  ")) {
            path = line;
        } else if (const std::size_t at = line.find("flags: "); at != std::string::npos) {
            // What the file holds: the stage, assume-unchanged, intent-to-add, skip-worktree.
            // The other bits are git's bookkeeping in memory (of a split index, say).
            const unsigned long flags = std::stoul(line.substr(at + 7), nullptr, 16) & 0x6000b000UL;
            v.flags += fmt::format("{} flags: {:x}\n", path, flags);
        }
    }
    v.resolve_undo = world.git({"ls-files", "--resolve-undo"}, root).out;
    v.status = world.git({"status", "--porcelain=v2", "-uall", "--no-renames"}, root).out;
    return v;
}

void compare_text(std::string& out, std::string_view what, const std::string& expected, const std::string& actual) {
    if (expected != actual) {
        out += fmt::format("  {} differs:\n    expected:\n{}    got:\n{}", what, expected, actual);
    }
}

std::string compare_trees(const std::map<std::string, Node>& expected, const std::map<std::string, Node>& actual) {
    std::string out;
    std::set<std::string> keys;
    for (const auto& [k, v] : expected)
        keys.insert(k);
    for (const auto& [k, v] : actual)
        keys.insert(k);
    for (const auto& key : keys) {
        const auto e = expected.find(key);
        const auto a = actual.find(key);
        const std::string before = e == expected.end() ? "(absent)" : describe(e->second);
        const std::string after = a == actual.end() ? "(absent)" : describe(a->second);
        if (before != after) {
            out += fmt::format("  {}: expected {} got {}\n", key, before, after);
        }
    }
    return out;
}

class Checker {
public:
    Checker(const World& world) : m_world(world) {}

    // Every mode's selection in the state `o` against git's.
    std::optional<Failure> selections(const Observed& o, const std::vector<std::string>& files_arguments);
    // A real run from the state `before` against the same state made by git, or against the
    // state before it.
    std::optional<Failure> run(const Step& step, const Observed& before);

    // Notes what the walk starts from: what is outside the working tree, the first commit.
    void start() {
        m_outside = snapshot_tree(m_world.outside());
        m_root = test_support::trim_end(m_world.git({"rev-parse", "HEAD"}, m_world.repo()).out);
    }

private:
    std::optional<Failure> fail(std::string check, std::string difference) {
        return Failure{0, std::move(check), std::move(difference)};
    }
    std::string outside_changes() const {
        const std::string changes = compare_trees(m_outside, snapshot_tree(m_world.outside()));
        return changes.empty() ? "" : "  outside the working tree:\n" + changes;
    }
    std::optional<Failure> run_other_mode(const Step& step, const Observed& before);
    // The state git alone makes of a successful run: each selected file's staged content
    // formatted and staged with `git update-index`, the working tree given the same fix where it
    // held the staged content and the fix merged into it (`git merge-file`) where it held more.
    struct Expected {
        bool staged = false;     // a fix was staged
        bool set_aside = false;  // a fix conflicted with unstaged edits: only the index has it
        // The fix of a partially staged file is exactly the user's unstaged version: the run
        // cannot tell it from hidden work saved back during the run, and refuses to stage it.
        bool refused = false;
    };
    Expected make_expected_state(const Observed& before, const std::set<std::string>& selected);

    const World& m_world;
    std::map<std::string, Node> m_outside;
    std::string m_root;       // the first commit, the old end of `--diff`
    std::string m_diff_head;  // the commit `m_diff` was made for
    std::string m_diff;       // git diff-tree from the first commit to it
};

std::optional<Failure> Checker::selections(const Observed& o, const std::vector<std::string>& files_arguments) {
    if (!o.git_error.empty()) {
        return fail("git", "  git cannot read the state any more:\n" + o.git_error);
    }
    if (fs::exists(m_world.repo() / ".git" / "index.lock")) {
        return fail("git", "  .git/index.lock is left behind by the step (git crashed?)\n");
    }
    const auto check = [&](const std::string& name, const std::vector<std::string>& args,
                           const std::set<std::string>& expected, const std::set<std::string>& maybe,
                           const std::set<std::string>& forbidden = {}) -> std::optional<Failure> {
        const Outline outline = dry_run(m_world, args);
        std::string difference;
        if (outline.status != 0) {
            difference += fmt::format("  the dry run failed ({})\n", outline.status);
        } else {
            difference += set_difference_text(expected, outline.files, maybe);
        }
        for (const auto& config : outline.configs) {
            if (config != ".frondelle.yml") {
                difference += fmt::format("  read the configuration {}\n", config);
            }
        }
        for (const auto& path : forbidden) {
            if (outline.files.contains(path)) {
                difference += fmt::format("  selected {}, which is below a symbolic link\n", path);
            }
        }
        if (difference.empty()) {
            return std::nullopt;
        }
        return fail("selection " + name, difference + "  the program said:\n" + outline.text + "  git status:\n" +
                                             o.raw_status + "  git ls-files -s:\n" + o.raw_index);
    };

    // Whether a conflicted path, which has nothing staged, is worked on is the program's choice.
    std::set<std::string> conflicted;
    for (const auto& [path, t] : o.status) {
        if (t.unmerged) {
            conflicted.insert(path);
        }
    }
    if (auto f = check("(staged)", {}, expect_staged(o), conflicted)) {
        return f;
    }
    std::set<std::string> maybe;
    const auto unstaged = expect_unstaged(o, maybe);
    if (auto f = check("--unstaged", {"--unstaged"}, unstaged, maybe)) {
        return f;
    }
    if (auto f = check("--all", {"--all"}, expect_all(o), {})) {
        return f;
    }
    if (o.has_head) {
        if (m_diff_head != o.head) {
            m_diff = m_world.git({"diff-tree", "-r", "-z", "--no-renames", m_root, o.head}, m_world.repo()).out;
            m_diff_head = o.head;
        }
        if (auto f = check("--diff", {"--diff", m_root}, expect_diff(o, m_diff), {})) {
            return f;
        }
    }
    for (const auto& arg : files_arguments) {
        std::set<std::string> forbidden;
        const auto expected = expect_files(o, arg, forbidden);
        if (!expected) {
            const Outline outline = dry_run(m_world, {"--files", arg});
            if (outline.status == 0) {
                return fail("selection --files",
                            fmt::format("  --files {} succeeded, but nothing is there:\n{}", arg, outline.text));
            }
            continue;
        }
        if (!forbidden.empty()) {
            // Refused or not selected: either way nothing below the link reaches a command.
            const Outline outline = dry_run(m_world, {"--files", arg});
            if (outline.status == 0 && outline.files.contains(arg)) {
                return fail("selection --files",
                            fmt::format("  --files {} selected a path below a symbolic link:\n{}", arg, outline.text));
            }
            continue;
        }
        if (auto f = check("--files " + arg, {"--files", arg}, *expected, {})) {
            return f;
        }
    }
    if (const std::string changes = outside_changes(); !changes.empty()) {
        return fail("outside", changes);
    }
    if (fs::exists(m_world.repo() / ".git" / "index.lock")) {
        return fail("git", "  .git/index.lock is left behind by a dry run\n");
    }
    return std::nullopt;
}

Checker::Expected Checker::make_expected_state(const Observed& before, const std::set<std::string>& selected) {
    const fs::path expect = m_world.expect();
    Expected out;
    for (const auto& path : selected) {
        const auto& entries = before.index.at(path);
        if (entries.front().stage != 0 || before.occupied(path)) {
            continue;  // nothing is staged for an unmerged path; an occupied one cannot be formatted
        }
        const IndexEntry& entry = entries.front();
        const std::string content = m_world.git({"cat-file", "blob", entry.id}, expect).out;
        const std::string fixed = formatted(content);
        if (fixed == content) {
            continue;
        }
        out.staged = true;
        const std::string id = test_support::trim_end(m_world.git({"hash-object", "-w", "--stdin"}, expect, fixed).out);
        m_world.git({"update-index", "--cacheinfo", fmt::format("{:o},{},{}", entry.mode, id, path)}, expect);
        if (before.assume_unchanged(path)) {
            m_world.git({"update-index", "--assume-unchanged", "--", path}, expect);
        }
        if (!before.is_file(path)) {
            continue;  // deleted, a link or a directory: it stays so
        }
        const std::string worktree = before.files.at(path).content;
        const fs::path file = expect / path;
        if (worktree != content && worktree == fixed) {
            out.refused = true;
        }
        if (worktree == content) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << fixed;
            continue;
        }
        // git merge-file merges into its first file, in place.
        const fs::path ours = m_world.dir() / "merge-ours";
        std::ofstream(ours, std::ios::binary | std::ios::trunc) << worktree;
        std::ofstream(m_world.dir() / "merge-base", std::ios::binary | std::ios::trunc) << content;
        std::ofstream(m_world.dir() / "merge-theirs", std::ios::binary | std::ios::trunc) << fixed;
        const auto merged =
            m_world.run({"git", "merge-file", "-q", "merge-ours", "merge-base", "merge-theirs"}, m_world.dir());
        if (merged.status == 0) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << read_bytes(ours);
        } else {
            out.set_aside = true;
        }
    }
    return out;
}

std::optional<Failure> Checker::run_other_mode(const Step& step, const Observed& before) {
    // Which files git leaves open (see expect_unstaged) may be formatted or not.
    std::set<std::string> maybe;
    const std::set<std::string> selected = step.text == "--all" ? expect_all(before) : expect_unstaged(before, maybe);
    const IndexView index_before = index_view(m_world, m_world.repo());
    std::map<std::string, Node> expected_files = before.files;
    for (const auto& path : selected) {
        expected_files[path].content = formatted(expected_files[path].content);
    }
    std::vector<std::string> argv{m_world.frondelle().string()};
    argv.push_back(step.text);
    const auto result = m_world.run(argv, m_world.repo(), {},
                                    {{"FIX_FAIL", step.failing ? std::optional<std::string>("1") : std::nullopt}});
    const auto files_after = snapshot_tree(m_world.repo());
    for (const auto& path : maybe) {
        const auto it = files_after.find(path);
        if (before.is_file(path) && it != files_after.end() &&
            it->second.content == formatted(before.files.at(path).content)) {
            expected_files[path] = it->second;
        }
    }
    std::string difference;
    // Only a command that runs can fail the run, and whether it runs is open when only files git
    // leaves open could be given to it.
    const bool runs = !selected.empty();
    const bool exit_open = step.failing && !runs &&
                           std::ranges::any_of(maybe, [&](const std::string& path) { return before.is_file(path); });
    if (!exit_open && (result.status == 0) == (step.failing && runs)) {
        difference += fmt::format("  exit status {}\n", result.status);
    }
    difference += compare_trees(expected_files, files_after);
    const IndexView index_after = index_view(m_world, m_world.repo());
    compare_text(difference, "git ls-files -s", index_before.entries, index_after.entries);
    compare_text(difference, "git ls-files -v", index_before.tags, index_after.tags);
    difference += outside_changes();
    if (difference.empty()) {
        return std::nullopt;
    }
    return fail("run " + step.text, difference + "  the program said:\n" + result.out + result.err);
}

std::optional<Failure> Checker::run(const Step& step, const Observed& before) {
    fs::remove(m_world.log());
    if (!step.text.empty() && !step.text.starts_with("--stash")) {
        return run_other_mode(step, before);
    }
    const std::set<std::string> selected = expect_staged(before);
    const IndexView index_before = index_view(m_world, m_world.repo());
    const std::string form_before = index_form(m_world, m_world.repo());
    const std::string stash_before = m_world.git({"stash", "list"}, m_world.repo()).out;
    const int fsck_before = m_world.git({"fsck", "--no-dangling", "--no-progress"}, m_world.repo()).status;

    // The state git alone makes, in a copy.
    std::error_code ec;
    fs::remove_all(m_world.expect(), ec);
    m_world.run({"cp", "-a", "repo", "expect"}, m_world.dir());
    // A command that fails fails the run only when it runs.
    bool expect_failure = step.failing && !selected.empty();
    Expected expected_run;
    if (!step.failing) {
        expected_run = make_expected_state(before, selected);
        // A fix that undoes every staged change would leave nothing to commit: refused.
        if (expected_run.staged) {
            expect_failure = m_world.git({"diff", "--cached", "--quiet"}, m_world.expect()).status == 0;
        }
        expect_failure = expect_failure || expected_run.refused;
    }

    std::vector<std::string> argv{m_world.frondelle().string()};
    for (const auto& word : split(step.text, ' ')) {
        argv.push_back(word);
    }
    const auto result = m_world.run(argv, m_world.repo(), {},
                                    {{"FIX_FAIL", step.failing ? std::optional<std::string>("1") : std::nullopt}});

    std::string difference;
    if ((result.status == 0) == expect_failure) {
        difference += fmt::format("  exit status {}, expected {}\n", result.status, expect_failure ? "a failure" : "0");
    }
    const IndexView index_after = index_view(m_world, m_world.repo());
    const auto files_after = snapshot_tree(m_world.repo());
    if (const auto status = m_world.git({"status", "--porcelain"}, m_world.repo()); status.status != 0) {
        difference += "  git cannot read the state any more:\n" + status.err;
    }
    if (expect_failure) {
        difference += compare_trees(before.files, files_after);
        compare_text(difference, "git ls-files -s", index_before.entries, index_after.entries);
        compare_text(difference, "git ls-files -v", index_before.tags, index_after.tags);
        compare_text(difference, "the entries' flags (git ls-files --debug)", index_before.flags, index_after.flags);
        compare_text(difference, "git ls-files --resolve-undo", index_before.resolve_undo, index_after.resolve_undo);
        compare_text(difference, "git status", index_before.status, index_after.status);
    } else {
        const IndexView expected = index_view(m_world, m_world.expect());
        difference += compare_trees(snapshot_tree(m_world.expect()), files_after);
        compare_text(difference, "git ls-files -s", expected.entries, index_after.entries);
        compare_text(difference, "git ls-files -v", expected.tags, index_after.tags);
        compare_text(difference, "git ls-files --resolve-undo", expected.resolve_undo, index_after.resolve_undo);
        compare_text(difference, "git status", expected.status, index_after.status);
    }
    compare_text(difference, "the index's form", form_before, index_form(m_world, m_world.repo()));
    // What the command wrote and the working tree cannot keep (a revert undoes it, the user's
    // edits conflict with it, a conflicted file comes back as it was) is kept in an entry of its
    // own; nothing else is left on the stash.
    const std::string log = read_bytes(m_world.log());
    bool set_aside = expected_run.set_aside;
    for (const auto& line : split(log, '\n')) {
        const auto fields = split(line, '\t');
        if (fields.size() == 4 && fields[2] == "changed") {
            const std::string& given = fields[3];
            const std::string prefix = m_world.repo().string() + "/";
            const auto entry = before.index.find(given.starts_with(prefix) ? given.substr(prefix.size()) : given);
            set_aside =
                set_aside || expect_failure || (entry != before.index.end() && entry->second.front().stage != 0);
        }
    }
    std::string stash_after = m_world.git({"stash", "list"}, m_world.repo()).out;
    if (set_aside && stash_after.starts_with("stash@{0}: frondelle: changes made during the run\n")) {
        stash_after = m_world.git({"stash", "list", "--skip=1"}, m_world.repo()).out;
        // The entries below it move up one place: compare them by message.
        std::string renumbered;
        for (const auto& line : split(stash_after, '\n')) {
            renumbered += line.substr(line.find(':')) + "\n";
        }
        std::string before_messages;
        for (const auto& line : split(stash_before, '\n')) {
            before_messages += line.substr(line.find(':')) + "\n";
        }
        stash_after = renumbered;
        compare_text(difference, "git stash list below the entry of the command's changes", before_messages,
                     stash_after);
    } else {
        compare_text(difference, "git stash list", stash_before, stash_after);
    }
    const auto fsck = m_world.git({"fsck", "--no-dangling", "--no-progress"}, m_world.repo());
    if (fsck_before == 0 && fsck.status != 0) {
        difference += fmt::format("  git fsck fails after the run:\n{}{}", fsck.out, fsck.err);
    }
    // What the command was given: staged files only, each with its staged content, none
    // reached through a link.
    const std::string root = m_world.repo().string() + "/";
    for (const auto& line : split(log, '\n')) {
        const auto fields = split(line, '\t');
        if (fields.size() == 2) {
            difference += fmt::format("  the command was given {}, which is not a file\n", fields[1]);
            continue;
        }
        if (fields.size() != 4) {
            continue;
        }
        const std::string& given = fields[3];
        if (fields[1] != given) {
            difference += fmt::format("  the command was given {}, which is {}\n", given, fields[1]);
        }
        const std::string path = given.starts_with(root) ? given.substr(root.size()) : given;
        if (!selected.contains(path)) {
            difference += fmt::format("  the command was given {}, which is not staged\n", path);
            continue;
        }
        const auto& entry = before.index.at(path).front();
        if (entry.stage == 0 && entry.id != fields[0]) {
            difference +=
                fmt::format("  the command was given {} holding {}, not the staged {}\n", path, fields[0], entry.id);
        }
    }
    difference += outside_changes();
    if (difference.empty()) {
        return std::nullopt;
    }
    return fail("run", difference + "  the program said:\n" + result.out + result.err + "  git status before:\n" +
                           before.raw_status + "  git ls-files -s before:\n" + before.raw_index);
}

std::string step_script(const Step& step) {
    if (step.kind == Step::Kind::Shell) {
        return step.text;
    }
    return fmt::format("{}\"$FRONDELLE\"{}{}; echo \"exit $?\"", step.failing ? "FIX_FAIL=1 " : "",
                       step.text.empty() ? "" : " ", step.text);
}

// Runs the setup in a fresh world; false when it failed.
bool set_up(const World& world, const std::string& setup, std::string& error) {
    const auto result = world.sh(setup, world.dir());
    if (result.status != 0) {
        error = result.out + result.err;
        return false;
    }
    return true;
}

}  // namespace

WalkResult walk(const WalkOptions& options) {
    WalkResult result;
    World world(options.frondelle);
    Generator generator(options.seed);
    result.setup = generator.setup();
    std::string error;
    if (!set_up(world, result.setup, error)) {
        result.failure = Failure{0, "setup", error};
        return result;
    }
    Checker checker(world);
    checker.start();
    Observed current = observe(world, world.repo());
    for (int i = 0; i < options.steps; ++i) {
        std::optional<Failure> failure;
        if ((i + 1) % options.run_every == 0) {
            result.steps.push_back(generator.run_step());
            failure = checker.run(result.steps.back(), current);
            current = observe(world, world.repo());
        } else {
            Step step;
            step.text = generator.shell_step(current, result.steps.size() + 1);
            world.sh(step.text, world.repo());
            current = observe(world, world.repo());
            step.files_arguments = generator.files_arguments(current);
            result.steps.push_back(step);
            failure = checker.selections(current, step.files_arguments);
        }
        if (failure) {
            failure->step = result.steps.size() - 1;
            result.failure = std::move(failure);
            break;
        }
    }
    return result;
}

std::optional<Failure> replay(const fs::path& frondelle, const std::string& setup, const std::vector<Step>& steps,
                              const std::string& check) {
    World world(frondelle);
    std::string error;
    if (!set_up(world, setup, error)) {
        return check.empty() || check == "setup" ? std::optional<Failure>(Failure{0, "setup", error}) : std::nullopt;
    }
    if (steps.empty()) {
        return std::nullopt;
    }
    // Every step is checked as the walk checked it: the dry runs write refreshed stat data into
    // the index, and what a later run does can depend on it.
    Checker checker(world);
    checker.start();
    Observed current = observe(world, world.repo());
    std::optional<Failure> failure;
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::Run) {
            failure = checker.run(step, current);
        } else {
            world.sh(step.text, world.repo());
            current = observe(world, world.repo());
            failure = checker.selections(current, step.files_arguments);
        }
        if (step.kind == Step::Kind::Run) {
            current = observe(world, world.repo());
        }
    }
    if (failure && (check.empty() || failure->check == check)) {
        failure->step = steps.size() - 1;
        return failure;
    }
    return std::nullopt;
}

std::string hand_setup(const std::vector<std::string>& config) {
    std::string s = surroundings() + "git init -q -b main repo\ncd repo\n" +
                    "git config user.name Walker && git config user.email walker@example.com\n";
    for (const auto& line : config) {
        s += "git config " + line + "\n";
    }
    return s + std::string(configuration);
}

std::optional<Failure> check_state(const fs::path& frondelle, const fs::path& repo, const Step& run) {
    World world(frondelle);
    std::string error;
    const std::string setup = surroundings() +
                              fmt::format("cp -a {} repo && cd repo && rm -f .frondelle.yml\n", quote(repo.string())) +
                              std::string(configuration);
    if (!set_up(world, setup, error)) {
        return Failure{0, "setup", error};
    }
    Checker checker(world);
    checker.start();
    return checker.run(run, observe(world, world.repo()));
}

std::vector<Step> shrink(const fs::path& frondelle, const std::string& setup, std::vector<Step> steps,
                         const std::string& check) {
    // Whole runs of steps first, halving their length down to single steps; the failing step
    // itself stays last.
    for (std::size_t length = std::max<std::size_t>(1, (steps.size() - 1) / 2);; length /= 2) {
        for (std::size_t at = 0; at + length < steps.size();) {
            std::vector<Step> fewer = steps;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(at),
                        fewer.begin() + static_cast<std::ptrdiff_t>(at + length));
            if (replay(frondelle, setup, fewer, check)) {
                steps = std::move(fewer);
            } else {
                at += length;
            }
        }
        if (length == 1) {
            break;
        }
    }
    return steps;
}

std::string replay_script(const std::string& setup, const std::vector<Step>& steps) {
    std::string out =
        "# FRONDELLE=/path/to/frondelle sh this-file\n"
        "T=$(mktemp -d) && cd \"$T\" && mkdir home && echo \"in $T\" || exit 1\n"
        "export HOME=\"$T/home\" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=\"$T/home/.gitconfig\" LC_ALL=C.UTF-8\n"
        "export GIT_AUTHOR_NAME='Test Author' GIT_AUTHOR_EMAIL=author@example.com\n"
        "export GIT_COMMITTER_NAME='Test Committer' GIT_COMMITTER_EMAIL=committer@example.com\n"
        "export GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z\n"
        "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE FIX_FAIL\n";
    out += setup;
    // The dry runs the walk made after each step: they refresh the index, which a later run may
    // depend on.
    out +=
        "root=$(git rev-parse HEAD)\n"
        "dry() {\n"
        "  for mode in '' --unstaged --all; do \"$FRONDELLE\" --dry-run $mode > /dev/null 2>&1; done\n"
        "  if git rev-parse -q --verify HEAD > /dev/null; then \"$FRONDELLE\" --dry-run --diff \"$root\" > /dev/null "
        "2>&1; fi\n"
        "  \"$FRONDELLE\" --dry-run --files \"$1\" > /dev/null 2>&1\n"
        "}\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        out += fmt::format("# step {}\n{}\n", i + 1, step_script(steps[i]));
        if (steps[i].kind == Step::Kind::Shell && i + 1 < steps.size()) {
            for (const auto& arg : steps[i].files_arguments) {
                out += fmt::format("dry {}\n", quote(arg));
            }
        }
    }
    return out;
}

std::string describe(std::uint64_t seed, const WalkResult& result) {
    if (!result.failure) {
        return fmt::format("seed {}: {} steps, no difference\n", seed, result.steps.size());
    }
    const Failure& f = *result.failure;
    std::string out = fmt::format("seed {}: after step {}, {}:\n{}", seed, f.step + 1, f.check, f.difference);
    if (!out.ends_with('\n')) {
        out += '\n';
    }
    if (f.step < result.steps.size() && result.steps[f.step].kind == Step::Kind::Shell) {
        std::string args;
        for (const auto& a : result.steps[f.step].files_arguments) {
            args += " " + quote(a);
        }
        out += fmt::format("(--files checked with{})\n", args);
    }
    out += "replay:\n" + replay_script(result.setup, result.steps);
    return out;
}

}  // namespace random_walk
