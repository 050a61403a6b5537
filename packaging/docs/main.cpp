// Writes the manual page and the shell completions into the directory given, each file only
// when its content changed, so that a rebuild that changes nothing leaves them alone.
#include "docs/model.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Reads the existing file whole, in binary, and compares it with the new content. When they are
// equal it returns true without opening the file for writing, so its modification time stays as it
// was. A missing or unreadable file leaves `in` false, and the content is then written.
bool write_if_changed(const std::filesystem::path& path, const std::string& content) {
    {
        // The inner scope closes the reader before the same path is truncated below.
        std::ifstream in(path, std::ios::binary);
        if (in && std::string(std::istreambuf_iterator<char>(in), {}) == content) {
            return true;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing before the check makes a failure during the final flush show up in the stream's
    // state.
    out.close();
    if (!out) {
        std::fprintf(stderr, "frondelle_docs: failed to write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is accepted. Status 2 means a usage error; 1 means a failed write or an
    // exception.
    if (argc != 2) {
        std::fprintf(stderr, "usage: frondelle_docs <output directory>\n");
        return 2;
    }
    try {
        const std::filesystem::path dir(argv[1]);
        // Throws filesystem_error on failure, which the catch below turns into status 1.
        std::filesystem::create_directories(dir);
        const auto all = docs::commands();
        // `&&` stops at the first failed write, so the files after it are left untouched.
        const bool ok = write_if_changed(dir / "frondelle.1", docs::render_man_page(all)) &&
                        write_if_changed(dir / "frondelle.bash", docs::render_bash_completion(all)) &&
                        write_if_changed(dir / "_frondelle", docs::render_zsh_completion(all)) &&
                        write_if_changed(dir / "frondelle.fish", docs::render_fish_completion(all));
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "frondelle_docs: %s\n", error.what());
        return 1;
    }
}
