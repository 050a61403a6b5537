#include "git/index/index_file.hpp"

#include "git/index/byte_order.hpp"
#include "git/index/varint.hpp"
#include "support/git_repository.hpp"
#include "support/temp_repo.hpp"
#include "sys/files.hpp"
#include "git/index_options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace git {
namespace {

using test_support::TempRepo;

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path index_path(const TempRepo& repo) { return repo.root() / ".git" / "index"; }

util::Result<IndexFile> read_index(const TempRepo& repo) {
    return IndexFile::read(index_path(repo), repo.root() / ".git");
}

// Our entries in the words of `git ls-files --stage --debug`.
std::string listing(const IndexFile& index) {
    std::string out;
    for (const IndexEntry& e : index.entries()) {
        char hex[GIT_OID_HEXSZ + 1] = {};
        git_oid_tostr(hex, sizeof hex, &e.id);
        const unsigned flags = (e.flags & ~IndexEntry::name_mask & 0xFFFFu) |
                               ((e.flags & IndexEntry::extended) != 0 ? unsigned{e.flags_extended} << 16 : 0u) |
                               // git shows its in-memory bit for entries the monitor vouches for.
                               (e.fsmonitor_valid ? 0x200000u : 0u) |
                               // and for entries a split index holds in place of shared ones.
                               (e.shared_position != 0 && e.differs_from_shared ? 0x8000000u : 0u);
        out += fmt::format("{:06o} {} {}\t{}\n", e.mode, hex, e.stage(), index.path(e));
        out += fmt::format("  ctime: {}:{}\n  mtime: {}:{}\n", e.stat.ctime_seconds, e.stat.ctime_nanoseconds,
                           e.stat.mtime_seconds, e.stat.mtime_nanoseconds);
        out += fmt::format("  dev: {}\tino: {}\n  uid: {}\tgid: {}\n  size: {}\tflags: {:x}\n", e.stat.dev, e.stat.ino,
                           e.stat.uid, e.stat.gid, e.stat.size, flags);
    }
    return out;
}

// The extension signatures of an index file, found by walking its entries ourselves rather than
// with the reader under test.
std::vector<std::string> extension_signatures(const std::string& file) {
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    const std::uint32_t version = load_be32(data + 4);
    const std::uint32_t count = load_be32(data + 8);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t flags = load_be16(data + at + 60);
        const std::size_t fixed = (flags & IndexEntry::extended) != 0 ? 64 : 62;
        if (version == 4) {
            const unsigned char* p = data + at + fixed;
            (void)varint::decode(p, data + file.size());
            at = static_cast<std::size_t>(p - data);
            at += std::strlen(file.data() + at) + 1;
        } else {
            const std::size_t name = std::strlen(file.data() + at + fixed);
            at += (fixed + name + 8) & ~std::size_t{7};
        }
    }
    std::vector<std::string> signatures;
    while (at + 8 <= file.size() - 20) {
        signatures.emplace_back(file.data() + at, 4);
        at += 8 + load_be32(data + at + 4);
    }
    return signatures;
}

bool has_extension(const std::string& file, std::string_view signature) {
    const auto all = extension_signatures(file);
    return std::find(all.begin(), all.end(), signature) != all.end();
}

// A small repository whose files all date from the past, so that no entry is racily clean and
// two writers of the same entries write the same bytes.
void make_files(const TempRepo& repo) {
    repo.write("a/one", "one\n");
    repo.write("a/b/two", "two\n");
    repo.write("a/b/c/deep", "deep\n");
    repo.write("c/three", "three\n");
    repo.write("d/four", "four\n");
    repo.write("top", "top\n");
    repo.git({"add", "."});
    repo.git({"commit", "-q", "-m", "files"});
    repo.run({"sh", "-c", "find . -path ./.git -prune -o -type f -exec touch -t 202001010000.00 {} +"});
    repo.git({"update-index", "--really-refresh"});
}

struct Form {
    const char* name;
    std::function<void(const TempRepo&)> setup;
    std::function<void(const IndexFile&, const std::string& bytes)> check;
    bool sparse = false;
    bool null_checksum = false;  // git of this age verifies the checksum in fsck
};

// The forms git itself puts an index in, each made by git.
std::vector<Form> forms() {
    return {
        {"version 2", [](const TempRepo& r) { r.git({"update-index", "--index-version", "2"}); },
         [](const IndexFile& index, const std::string&) { EXPECT_EQ(index.version(), 2u); }},
        {"version 3 with an intent-to-add entry",
         [](const TempRepo& r) {
             r.write("d/later", "later\n");
             r.run({"touch", "-d", "2020-01-01 00:00:00", "d/later"});
             r.git({"add", "-N", "d/later"});
             r.git({"update-index", "--index-version", "3"});
         },
         [](const IndexFile& index, const std::string&) {
             EXPECT_EQ(index.version(), 3u);
             const auto later = index.find("d/later");
             ASSERT_TRUE(later);
             EXPECT_TRUE(index[*later].is_intent_to_add());
         }},
        {"version 4", [](const TempRepo& r) { r.git({"update-index", "--index-version", "4"}); },
         [](const IndexFile& index, const std::string&) { EXPECT_EQ(index.version(), 4u); }},
        {"split index",
         [](const TempRepo& r) {
             r.git({"config", "core.splitIndex", "true"});
             r.git({"update-index", "--split-index"});
             // A replaced, a deleted and an added entry on top of the shared index.
             r.write("d/four", "four, changed\n");
             r.run({"touch", "-d", "2020-01-02 00:00:00", "d/four"});
             r.git({"add", "d/four"});
             r.git({"rm", "-q", "--cached", "c/three"});
             r.write("e/five", "five\n");
             r.run({"touch", "-d", "2020-01-02 00:00:00", "e/five"});
             r.git({"add", "e/five"});
         },
         [](const IndexFile& index, const std::string& bytes) {
             EXPECT_TRUE(index.is_split());
             EXPECT_TRUE(has_extension(bytes, "link"));
         }},
        {"split index of version 4",
         [](const TempRepo& r) {
             r.git({"config", "core.splitIndex", "true"});
             r.git({"update-index", "--index-version", "4", "--split-index"});
             r.write("a/b/two", "two, changed\n");
             r.run({"touch", "-d", "2020-01-02 00:00:00", "a/b/two"});
             r.git({"add", "a/b/two"});
         },
         [](const IndexFile& index, const std::string&) {
             EXPECT_TRUE(index.is_split());
             EXPECT_EQ(index.version(), 4u);
         }},
        {"cone sparse index",
         [](const TempRepo& r) {
             r.git({"sparse-checkout", "init", "--cone", "--sparse-index"});
             r.git({"sparse-checkout", "set", "a"});
             // Checked out again just now: back to the past, so that nothing is racily clean.
             r.run({"sh", "-c", "find a -type f -exec touch -t 202001010000.00 {} +"});
             r.git({"update-index", "--really-refresh"});
         },
         [](const IndexFile& index, const std::string& bytes) {
             EXPECT_TRUE(index.is_sparse());
             EXPECT_TRUE(has_extension(bytes, "sdir"));
             const auto c = index.find("c/");
             ASSERT_TRUE(c);
             EXPECT_TRUE(index[*c].is_sparse_directory());
             EXPECT_TRUE(index[*c].is_skip_worktree());
         },
         true},
        {"untracked cache",
         [](const TempRepo& r) {
             r.git({"config", "core.untrackedCache", "true"});
             r.write("a/b/untracked", "u\n");
             r.write("new-dir/untracked", "u\n");
             r.git({"status", "--porcelain"});
         },
         [](const IndexFile& index, const std::string& bytes) {
             EXPECT_TRUE(index.has_untracked_cache());
             EXPECT_TRUE(has_extension(bytes, "UNTR"));
         }},
        {"fsmonitor data",
         [](const TempRepo& r) {
             // A monitor that reports as changed what .git/fsmonitor-changed lists (NUL-separated).
             r.write(".git/fsmonitor-hook", "#!/bin/sh\nprintf 'token-1\\0'\ncat .git/fsmonitor-changed 2>/dev/null || true\n",
                     true);
             r.git({"config", "core.fsmonitor", (r.root() / ".git/fsmonitor-hook").string()});
             r.git({"status", "--porcelain"});
             r.git({"status", "--porcelain"});
         },
         [](const IndexFile& index, const std::string& bytes) {
             EXPECT_TRUE(index.has_fsmonitor());
             EXPECT_TRUE(has_extension(bytes, "FSMN"));
         }},
        {"offset table of version 4",
         [](const TempRepo& r) {
             r.git({"config", "index.threads", "3"});
             r.git({"config", "index.recordOffsetTable", "true"});
             r.git({"config", "index.recordEndOfIndexEntries", "true"});
             r.git({"update-index", "--index-version", "4"});
         },
         [](const IndexFile&, const std::string& bytes) {
             EXPECT_TRUE(has_extension(bytes, "IEOT"));
             EXPECT_TRUE(has_extension(bytes, "EOIE"));
         }},
        {"offset table of version 3",
         [](const TempRepo& r) {
             r.git({"config", "index.threads", "2"});
             r.git({"config", "index.recordOffsetTable", "true"});
             r.git({"config", "index.recordEndOfIndexEntries", "true"});
             r.git({"update-index", "--index-version", "3"});
         },
         [](const IndexFile&, const std::string& bytes) { EXPECT_TRUE(has_extension(bytes, "IEOT")); }},
        {"null checksum (index.skipHash)",
         [](const TempRepo& r) {
             // git of this age does not write it yet; the bytes are made by hand.
             r.git({"config", "index.skipHash", "true"});
             std::string bytes = read_bytes(index_path(r));
             std::fill(bytes.end() - 20, bytes.end(), '\0');
             write_bytes(index_path(r), bytes);
         },
         [](const IndexFile&, const std::string& bytes) {
             EXPECT_EQ(bytes.substr(bytes.size() - 20), std::string(20, '\0'));
         },
         false, true},
    };
}

std::string git_listing(const TempRepo& repo, bool sparse) {
    return sparse ? repo.git({"ls-files", "--sparse", "--stage", "--debug"}) : repo.git({"ls-files", "--stage", "--debug"});
}

TEST(IndexFile, ReadsEveryFormGitWritesAsGitListsIt) {
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        TempRepo repo;
        make_files(repo);
        form.setup(repo);
        auto index = read_index(repo);
        ASSERT_TRUE(index) << index.error().to_string();
        EXPECT_EQ(listing(*index), git_listing(repo, form.sparse));
        form.check(*index, read_bytes(index_path(repo)));
    }
}

// What a user sees of an index: its entries, the status, the staged diff, the tree a commit would
// record (which trusts the cache tree), and whether fsck is content.
struct Observed {
    std::string entries;
    std::string status;
    std::string staged;
    std::string tree;
    std::set<std::string> extensions;

    friend bool operator==(const Observed&, const Observed&) = default;
};

// `git ls-files --debug` with git's in-memory bit for "held in the split index's own file"
// cleared: which entries live in the shared file is up to each writer (git moves them all there
// when it writes a new shared index), and the same entries result either way.
std::string without_split_placement(std::string listing) {
    static constexpr std::string_view key = "flags: ";
    for (std::size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at)) {
        at += key.size();
        const std::size_t end = listing.find('\n', at);
        const unsigned long flags = std::stoul(listing.substr(at, end - at), nullptr, 16) & ~0x8000000ul;
        listing.replace(at, end - at, fmt::format("{:x}", flags));
    }
    return listing;
}

Observed observe(const TempRepo& repo, bool sparse) {
    Observed seen;
    seen.entries = without_split_placement(git_listing(repo, sparse));
    seen.status = repo.git({"status", "--porcelain"});
    seen.staged = repo.git({"diff", "--cached"});
    seen.tree = repo.git({"write-tree"});
    for (const auto& signature : extension_signatures(read_bytes(index_path(repo)))) {
        seen.extensions.insert(signature);
    }
    return seen;
}

std::ostream& operator<<(std::ostream& out, const Observed& seen) {
    out << seen.entries << "\nstatus:\n" << seen.status << "\nstaged:\n" << seen.staged << "\ntree: " << seen.tree;
    for (const auto& e : seen.extensions) {
        out << " " << e;
    }
    return out;
}

NewEntry entry_for(const TempRepo& repo, const std::string& path) {
    NewEntry entry;
    struct stat st {};
    EXPECT_EQ(::lstat((repo.root() / path).c_str(), &st), 0);
    entry.mode = (st.st_mode & S_IXUSR) != 0 ? 0100755 : 0100644;
    entry.stat = {static_cast<std::uint32_t>(sys::ctime(st).tv_sec), static_cast<std::uint32_t>(sys::ctime(st).tv_nsec),
                  static_cast<std::uint32_t>(sys::mtime(st).tv_sec), static_cast<std::uint32_t>(sys::mtime(st).tv_nsec),
                  static_cast<std::uint32_t>(st.st_dev),         static_cast<std::uint32_t>(st.st_ino),
                  static_cast<std::uint32_t>(st.st_uid),         static_cast<std::uint32_t>(st.st_gid),
                  static_cast<std::uint32_t>(st.st_size)};
    std::string hex = repo.git({"hash-object", "-w", path});
    hex.pop_back();
    EXPECT_EQ(git_oid_fromstr(&entry.id, hex.c_str()), 0);
    return entry;
}

TEST(IndexFile, WritesAChangeAsGitAddWouldInEveryForm) {
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.name);
        TempRepo repo;
        make_files(repo);
        form.setup(repo);
        // A changed file, a new one in a directory with untracked files, and a removed one.
        repo.write("a/one", "one, fixed\n");
        repo.write("a/b/new", "new\n");
        repo.write(".git/fsmonitor-changed", std::string("a/one\0a/b/new\0top\0", 19));
        const std::string before = read_bytes(index_path(repo));

        auto index = read_index(repo);
        ASSERT_TRUE(index) << index.error().to_string();
        std::vector<EntryChange> changes;
        changes.push_back({"a/one", entry_for(repo, "a/one"), {}});
        changes.push_back({"a/b/new", entry_for(repo, "a/b/new"), {}});
        changes.push_back({"top", std::nullopt, {}});
        index->apply(std::move(changes));
        const auto repository = test_support::open_repository(repo);
        auto options = write_options_from(repository.get(), index->size());
        ASSERT_TRUE(options) << options.error().to_string();
        auto lock = LockFile::acquire(index_path(repo));
        ASSERT_TRUE(lock) << lock.error().to_string();
        auto written = index->write(std::move(*lock), *options);
        ASSERT_TRUE(written) << written.error().to_string();
        EXPECT_FALSE(std::filesystem::exists(repo.root() / ".git/index.lock"));
        const std::string ours_bytes = read_bytes(index_path(repo));
        form.check(*index, ours_bytes);
        const Observed ours = observe(repo, form.sparse);
        if (!form.null_checksum) {
            EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
        }

        write_bytes(index_path(repo), before);
        repo.git({"add", "a/one", "a/b/new"});
        repo.git({"rm", "-q", "--cached", "top"});
        const Observed theirs = observe(repo, form.sparse);
        EXPECT_EQ(ours, theirs);

        // And what we wrote reads back as git lists it.
        write_bytes(index_path(repo), ours_bytes);
        repo.remove(".git/fsmonitor-changed");
        auto reread = read_index(repo);
        ASSERT_TRUE(reread) << reread.error().to_string();
        EXPECT_EQ(listing(*reread), git_listing(repo, form.sparse));
    }
}

}  // namespace
}  // namespace git

namespace git {
namespace {

std::span<const unsigned char> as_bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// `bytes` with an extension put in before the checksum (which nobody verifies on read).
std::string with_extension(const std::string& bytes, std::string_view signature, std::string_view body) {
    std::string out = bytes.substr(0, bytes.size() - 20);
    out += signature;
    char size[4];
    store_be32(size, static_cast<std::uint32_t>(body.size()));
    out.append(size, 4);
    out += body;
    out.append(20, '\0');
    return out;
}

// The extension's data, as the file holds it.
std::string extension_body(const std::string& file, std::string_view signature) {
    const auto* data = reinterpret_cast<const unsigned char*>(file.data());
    const std::size_t at = file.find(std::string(signature) + std::string(1, '\0'));
    if (at == std::string::npos) {
        return {};
    }
    return file.substr(at + 8, load_be32(data + at + 4));
}

TEST(IndexFile, ForgetsWhatGitForgetsOfTheUntrackedCache) {
    // An added path and a removed one: git drops what it knew of their directories (and of the
    // directories above, since it shows untracked directories whole); a changed one keeps it all.
    TempRepo repo;
    make_files(repo);
    repo.git({"config", "core.untrackedCache", "true"});
    repo.write("a/b/untracked", "u\n");
    repo.write("c/untracked", "u\n");
    repo.write("a/b/new", "new\n");
    repo.git({"status", "--porcelain"});
    repo.write("a/one", "one, fixed\n");
    const std::string before = read_bytes(index_path(repo));
    ASSERT_NE(extension_body(before, "UNTR"), "");

    auto index = read_index(repo);
    ASSERT_TRUE(index) << index.error().to_string();
    std::vector<EntryChange> changes;
    changes.push_back({"a/one", entry_for(repo, "a/one"), {}});
    changes.push_back({"a/b/new", entry_for(repo, "a/b/new"), {}});
    changes.push_back({"d/four", std::nullopt, {}});
    index->apply(std::move(changes));
    auto ours = index->serialize(IndexWriteOptions{});
    ASSERT_TRUE(ours) << ours.error().to_string();

    repo.git({"update-index", "--add", "a/one", "a/b/new"});
    repo.git({"update-index", "--force-remove", "d/four"});
    const std::string theirs = read_bytes(index_path(repo));
    EXPECT_NE(extension_body(theirs, "UNTR"), extension_body(before, "UNTR"));
    EXPECT_EQ(extension_body(*ours, "UNTR"), extension_body(theirs, "UNTR"));
    EXPECT_EQ(extension_body(*ours, "TREE"), extension_body(theirs, "TREE"));
}

// What decides whether refreshed stat data may be written back: the file must be the one read.
TEST(IndexFile, KnowsWhetherTheFileOnDiskIsStillTheOneRead) {
    TempRepo repo;
    repo.commit_files({{"a.txt", "a\n"}});
    auto index = read_index(repo);
    ASSERT_TRUE(index) << index.error().to_string();
    EXPECT_TRUE(index->is_unchanged_on_disk(index_path(repo)));

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"rewritten by git", [&] { repo.git({"update-index", "--index-version", "4"}); }},
        {"same bytes, touched", [&] { repo.run({"touch", "-d", "2001-01-01", index_path(repo).string()}); }},
        {"removed", [&] { std::filesystem::remove(index_path(repo)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = read_index(repo);
        ASSERT_TRUE(fresh) << fresh.error().to_string();
        c.change();
        EXPECT_FALSE(fresh->is_unchanged_on_disk(index_path(repo)));
    }
}

TEST(IndexFile, NeverReadsATruncatedFileWrong) {
    // Version 4 with an offset table and a cache tree: every kind of field ends somewhere. A file
    // cut right after an extension, 20 bytes on, looks whole to a reader that does not verify the
    // checksum (git's does not either); it must then still hold the right entries. Every other
    // cut is refused.
    TempRepo repo;
    make_files(repo);
    repo.git({"config", "index.threads", "3"});
    repo.git({"config", "index.recordOffsetTable", "true"});
    repo.git({"config", "index.recordEndOfIndexEntries", "true"});
    repo.git({"update-index", "--index-version", "4"});
    const std::string bytes = read_bytes(index_path(repo));
    auto whole = IndexFile::parse(as_bytes(bytes), "index", repo.root() / ".git");
    ASSERT_TRUE(whole);
    const auto signatures = extension_signatures(bytes);
    std::size_t read_anyway = 0;
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        const std::string cut = bytes.substr(0, size);
        auto index = IndexFile::parse(as_bytes(cut), "index", repo.root() / ".git");
        if (index) {
            ++read_anyway;
            EXPECT_EQ(listing(*index), listing(*whole));
        }
    }
    // At most one such cut after each extension.
    EXPECT_LE(read_anyway, signatures.size());
}

TEST(IndexFile, RefusesCorruptFilesWithTheReason) {
    TempRepo repo;
    make_files(repo);
    repo.git({"update-index", "--index-version", "2"});
    const std::string good = read_bytes(index_path(repo));
    ASSERT_TRUE(IndexFile::parse(as_bytes(good), "index", repo.root() / ".git"));

    const auto changed = [&](std::size_t at, std::string_view bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    // The first entry starts at 12; its flags at 12 + 60, its path at 12 + 62 ("a/b/c/deep").
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // a part of the error; nullptr when the file must be read
    };
    const Case cases[] = {
        {"bad signature", changed(0, "DIRX"), "is corrupt: bad signature"},
        {"version 1", changed(4, std::string("\0\0\0\1", 4)), "git update-index --index-version 4"},
        {"version 5", changed(4, std::string("\0\0\0\5", 4)), "has version 5"},
        {"more entries than fit", changed(8, std::string("\0\1\0\0", 4)), "entries do not fit"},
        {"path shorter than its length", changed(12 + 62 + 3, std::string("\0", 1)), "does not match its length"},
        {"extended flags in version 2", changed(12 + 60, "\x40"), "extended flags in a version 2 index"},
        {"entries out of order", changed(12 + 62, "z"), "out of order"},
        {"unknown mandatory extension", with_extension(good, "abcd", "xyz"),
         "needs the extension 'abcd', which frondelle does not know"},
        {"extension longer than the file", with_extension(good, "ABCD", "xyz").replace(good.size() - 20 + 4, 4, std::string("\0\0\1\0", 4)),
         "runs past the end of the file"},
        {"unknown optional extension", with_extension(good, "ABCD", "xyz"), nullptr},
        {"link to a missing shared index", with_extension(good, "link", std::string(20, '\x11')),
         "git read-tree HEAD builds a new index"},
        {"cache tree that announces a subtree it lacks", with_extension(good, "TREE", std::string("\0" "1 1\n", 5)),
         "invalid cache tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = IndexFile::parse(as_bytes(c.bytes), "index", repo.root() / ".git");
        if (c.message == nullptr) {
            ASSERT_TRUE(index) << index.error().to_string();
            EXPECT_EQ(listing(*index), repo.git({"ls-files", "--stage", "--debug"}));
            continue;
        }
        ASSERT_FALSE(index);
        EXPECT_NE(index.error().to_string().find(c.message), std::string::npos) << index.error().to_string();
    }
}

// The monitor's data only lets entries go unlooked at: git reads on past a copy it cannot make
// sense of, and so must we, taking nothing as vouched for and keeping no token, so that the next
// look covers the whole working tree.
TEST(IndexFile, DropsFsmonitorDataItCannotMakeSenseOf) {
    TempRepo repo;
    make_files(repo);
    const std::string good = read_bytes(index_path(repo));
    repo.write(".git/fsmonitor-hook", "#!/bin/sh\nprintf 'token-1\\0'\n", true);
    repo.git({"config", "core.fsmonitor", (repo.root() / ".git/fsmonitor-hook").string()});
    repo.git({"status", "--porcelain"});
    repo.git({"status", "--porcelain"});
    const std::string fsmn = extension_body(read_bytes(index_path(repo)), "FSMN");
    // Version, "token-1\0", the bitmap's size, then the bitmap: its bit count first.
    const std::size_t bitmap = 4 + 8 + 4;
    ASSERT_GT(fsmn.size(), bitmap + 4);

    const auto changed = [&](std::size_t at, std::string_view bytes) {
        std::string copy = fsmn;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        const char* name;
        std::string body;
        bool usable;
    };
    const Case cases[] = {
        {"as git wrote it", fsmn, true},
        {"unknown version", changed(0, std::string("\0\0\0\7", 4)), false},
        {"token without its end", fsmn.substr(0, 4 + 7), false},
        {"bitmap cut short", fsmn.substr(0, fsmn.size() - 3), false},
        {"bitmap longer than the index", changed(bitmap, std::string("\0\0\1\0", 4)), false},
        {"nothing at all", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = IndexFile::parse(as_bytes(with_extension(good, "FSMN", c.body)), "index", repo.root() / ".git");
        ASSERT_TRUE(index) << index.error().to_string();
        EXPECT_EQ(index->has_fsmonitor(), c.usable);
        EXPECT_EQ(index->fsmonitor_token().has_value(), c.usable);
        const bool any_valid = std::any_of(index->entries().begin(), index->entries().end(),
                                           [](const IndexEntry& e) { return e.fsmonitor_valid; });
        EXPECT_EQ(any_valid, c.usable);
    }
}

// Resolving a conflict records the stages it replaces, as `git add` and `git rm` do, next to what
// an earlier resolution recorded; `git checkout -m` brings the conflict back from them.
TEST(IndexFile, RecordsTheStagesAResolutionReplacesAsGitDoes) {
    TempRepo repo;
    repo.commit_files({{"c.txt", "base\n"}, {"d.txt", "base\n"}, {"gone.txt", "base\n"}});
    repo.git({"checkout", "-q", "-b", "side"});
    repo.git({"rm", "-q", "gone.txt"});
    repo.commit_files({{"c.txt", "side\n"}, {"d.txt", "side\n"}});
    repo.git({"checkout", "-q", "main"});
    repo.commit_files({{"c.txt", "main\n"}, {"d.txt", "main\n"}, {"gone.txt", "main\n"}});
    EXPECT_NE(repo.git_result({"merge", "-q", "side"}).status, 0);
    // Written well before the index, so that no entry is racily clean (whose stat data git keeps
    // after comparing content, where we leave the comparison to the next reader).
    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    repo.write("d.txt", "resolved by git\n");
    std::filesystem::last_write_time(repo.root() / "d.txt", long_ago);
    repo.git({"add", "d.txt"});  // resolve-undo data for d.txt already
    repo.write("c.txt", "resolved\n");
    std::filesystem::last_write_time(repo.root() / "c.txt", long_ago);
    const std::string before = read_bytes(index_path(repo));

    auto index = read_index(repo);
    ASSERT_TRUE(index) << index.error().to_string();
    std::vector<EntryChange> changes;
    changes.push_back({"c.txt", entry_for(repo, "c.txt"), {}});
    changes.push_back({"gone.txt", std::nullopt, {}});  // a modify/delete conflict: no stage 3
    index->apply(std::move(changes));
    const auto repository = test_support::open_repository(repo);
    auto options = write_options_from(repository.get(), index->size());
    ASSERT_TRUE(options) << options.error().to_string();
    auto lock = LockFile::acquire(index_path(repo));
    ASSERT_TRUE(lock) << lock.error().to_string();
    auto written = index->write(std::move(*lock), *options);
    ASSERT_TRUE(written) << written.error().to_string();
    const std::string ours_bytes = read_bytes(index_path(repo));
    const Observed ours = observe(repo, false);
    const std::string ours_undo = repo.git({"ls-files", "--resolve-undo"});

    write_bytes(index_path(repo), before);
    repo.git({"add", "c.txt"});
    repo.git({"rm", "-q", "--cached", "gone.txt"});
    EXPECT_EQ(ours, observe(repo, false));
    EXPECT_EQ(ours_undo, repo.git({"ls-files", "--resolve-undo"}));
    EXPECT_EQ(extension_body(ours_bytes, "REUC"), extension_body(read_bytes(index_path(repo)), "REUC"));
    EXPECT_NE(ours_undo.find("c.txt"), std::string::npos);
    EXPECT_NE(ours_undo.find("gone.txt"), std::string::npos);
    EXPECT_NE(ours_undo.find("d.txt"), std::string::npos);

    write_bytes(index_path(repo), ours_bytes);
    repo.git({"checkout", "-m", "c.txt"});
    const std::string unmerged = repo.git({"ls-files", "-u", "c.txt"});
    EXPECT_EQ(std::count(unmerged.begin(), unmerged.end(), '\n'), 3) << unmerged;
    EXPECT_NE(repo.read("c.txt").find("<<<<<<<"), std::string::npos);
}

}  // namespace
}  // namespace git

namespace git {
namespace {

std::set<std::string> shared_index_files(const TempRepo& repo) {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(repo.root() / ".git")) {
        if (item.path().filename().string().starts_with("sharedindex.")) {
            names.insert(item.path().filename().string());
        }
    }
    return names;
}

// A split index whose own entries grow past splitIndex.maxPercentChange gets a new shared index,
// as `git add` of the same files gives it; below that share, or at 100%, it keeps its own.
TEST(IndexFile, WritesANewSharedIndexWhereGitWould) {
    struct Case {
        const char* name;
        const char* percent;  // nullptr: git's default of 20
        std::vector<std::string> added;
        std::vector<std::string> changed;
        bool new_shared;
    };
    const Case cases[] = {
        {"3 new of 13 entries is past 20%", nullptr, {"n1", "n2", "n3"}, {}, true},
        {"2 new of 12 entries is not", nullptr, {"n1", "n2"}, {}, false},
        {"changed entries stay shared ones", nullptr, {}, {"f1", "f2", "f3", "f4"}, false},
        {"100% never writes one", "100", {"n1", "n2", "n3", "n4", "n5"}, {}, false},
        {"0% always does", "0", {}, {"f1"}, true},
        {"a value out of range is the default", "150", {"n1", "n2", "n3"}, {}, true},
    };
    const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempRepo repo;
        for (int i = 0; i < 10; ++i) {
            // Appended rather than `"f" + ...`, which GCC 12 at -O3 warns about falsely.
            std::string name = "f";
            name += std::to_string(i);
            repo.write(name, std::to_string(i) + "\n");
            std::filesystem::last_write_time(repo.root() / name, long_ago);
        }
        repo.git({"add", "."});
        repo.git({"commit", "-q", "-m", "files"});
        repo.git({"update-index", "--split-index"});
        if (c.percent != nullptr) {
            repo.git({"config", "splitIndex.maxPercentChange", c.percent});
        }
        std::vector<std::string> paths = c.added;
        paths.insert(paths.end(), c.changed.begin(), c.changed.end());
        for (const auto& path : paths) {
            repo.write(path, path + " changed\n");
            std::filesystem::last_write_time(repo.root() / path, long_ago);
        }
        const std::string before = read_bytes(index_path(repo));
        const std::set<std::string> shared_before = shared_index_files(repo);
        ASSERT_EQ(shared_before.size(), 1u);

        auto index = read_index(repo);
        ASSERT_TRUE(index) << index.error().to_string();
        std::vector<EntryChange> changes;
        for (const auto& path : paths) {
            changes.push_back({path, entry_for(repo, path), {}});
        }
        index->apply(std::move(changes));
        const auto repository = test_support::open_repository(repo);
        auto options = write_options_from(repository.get(), index->size());
        ASSERT_TRUE(options) << options.error().to_string();
        auto lock = LockFile::acquire(index_path(repo));
        ASSERT_TRUE(lock) << lock.error().to_string();
        auto written = index->write(std::move(*lock), *options);
        ASSERT_TRUE(written) << written.error().to_string();
        const std::set<std::string> shared_after = shared_index_files(repo);
        EXPECT_TRUE(std::includes(shared_after.begin(), shared_after.end(), shared_before.begin(), shared_before.end()));
        EXPECT_EQ(shared_after.size(), c.new_shared ? 2u : 1u);
        EXPECT_TRUE(has_extension(read_bytes(index_path(repo)), "link"));
        EXPECT_EQ(repo.git_result({"fsck", "--no-progress"}).status, 0);
        const std::string ours = without_split_placement(git_listing(repo, false));
        const std::string ours_status = repo.git({"status", "--porcelain"});
        // What we wrote reads back through the new shared index.
        auto reread = read_index(repo);
        ASSERT_TRUE(reread) << reread.error().to_string();
        EXPECT_EQ(without_split_placement(listing(*reread)), ours);

        for (const auto& name : shared_after) {
            if (!shared_before.contains(name)) {
                std::filesystem::remove(repo.root() / ".git" / name);
            }
        }
        write_bytes(index_path(repo), before);
        repo.git({"add", "--all"});
        EXPECT_EQ(shared_index_files(repo).size(), c.new_shared ? 2u : 1u);
        EXPECT_EQ(ours, without_split_placement(git_listing(repo, false)));
        EXPECT_EQ(ours_status, repo.git({"status", "--porcelain"}));
    }
}

}  // namespace
}  // namespace git
