// What FreeBSD, NetBSD, OpenBSD and DragonFly offer beyond POSIX.
#include "sys/internal.hpp"

#include <sys/types.h>
#if FRONDELLE_HAVE_KERN_PROC_PATHNAME
#include <sys/sysctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace sys::detail {

#if FRONDELLE_HAVE_KERN_PROC_PATHNAME
std::optional<std::string> kernel_executable_path(int& error) {
#if defined(__NetBSD__)
    int name[] = {CTL_KERN, KERN_PROC_ARGS, -1, KERN_PROC_PATHNAME};
#else
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
#endif
    std::string path(PATH_MAX, '\0');
    std::size_t size = path.size();
    if (::sysctl(name, 4, path.data(), &size, nullptr, 0) != 0) {
        error = errno;
        return std::nullopt;
    }
    path.resize(path.find('\0'));
    return path;
}
#endif

#if FRONDELLE_HAVE_CLOSEFROM
int kernel_close_from(int lowest) noexcept {
    // A system call on these systems, which cannot fail for want of anything.
    ::closefrom(lowest);
    return 0;
}

bool kernel_closes_from() {
    return true;
}
#endif

}  // namespace sys::detail
