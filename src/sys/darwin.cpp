// What macOS alone offers.
#include "sys/files.hpp"
#include "sys/internal.hpp"

#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sys {

#if FRONDELLE_HAVE_RENAMEX_NP
bool exchange_files(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    return ::renameatx_np(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_SWAP) == 0;
}
#endif

namespace detail {

#if FRONDELLE_HAVE_NS_GET_EXECUTABLE_PATH
std::optional<std::string> kernel_executable_path(int& error) {
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);  // tells the size it needs
    std::string path(size, '\0');
    if (size == 0 || ::_NSGetExecutablePath(path.data(), &size) != 0) {
        error = ENAMETOOLONG;
        return std::nullopt;
    }
    path.resize(path.find('\0'));
    // The path the program was started by, which may hold symbolic links and "..".
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) {
        error = ec.value();
        return std::nullopt;
    }
    return resolved.string();
}
#endif

}  // namespace detail

}  // namespace sys
