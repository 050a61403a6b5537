#include "util/spawn.hpp"

#include <csignal>

namespace util {

SpawnOptions::SpawnOptions() {
    m_attributes_ok = posix_spawnattr_init(&m_attributes) == 0;
    m_actions_ok = posix_spawn_file_actions_init(&m_actions) == 0;
    if (!m_attributes_ok || !m_actions_ok) {
        m_error = ENOMEM;  // the only reason either can fail
    }
}

SpawnOptions::~SpawnOptions() {
    if (m_actions_ok) {
        posix_spawn_file_actions_destroy(&m_actions);
    }
    if (m_attributes_ok) {
        posix_spawnattr_destroy(&m_attributes);
    }
}

void SpawnOptions::note(int rc) {
    if (m_error == 0 && rc != 0) {
        m_error = rc;
    }
}

SpawnOptions& SpawnOptions::open(int fd, const char* path, int flags) {
    if (m_error == 0) {
        note(posix_spawn_file_actions_addopen(&m_actions, fd, path, flags, 0));
    }
    return *this;
}

SpawnOptions& SpawnOptions::dup2(int from, int to) {
    if (m_error == 0) {
        note(posix_spawn_file_actions_adddup2(&m_actions, from, to));
    }
    return *this;
}

SpawnOptions& SpawnOptions::chdir(const std::filesystem::path& dir) {
    if (m_error == 0) {
        note(posix_spawn_file_actions_addchdir_np(&m_actions, dir.c_str()));
    }
    return *this;
}

SpawnOptions& SpawnOptions::close_from(int lowest) {
    if (m_error == 0) {
        note(posix_spawn_file_actions_addclosefrom_np(&m_actions, lowest));
    }
    return *this;
}

SpawnOptions& SpawnOptions::new_session() {
    if (m_error == 0) {
        m_flags = static_cast<short>(m_flags | POSIX_SPAWN_SETSID);
        note(posix_spawnattr_setflags(&m_attributes, m_flags));
    }
    return *this;
}

SpawnOptions& SpawnOptions::default_signals() {
    if (m_error == 0) {
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        m_flags = static_cast<short>(m_flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        note(posix_spawnattr_setsigdefault(&m_attributes, &all));
        note(posix_spawnattr_setsigmask(&m_attributes, &none));
        note(posix_spawnattr_setflags(&m_attributes, m_flags));
    }
    return *this;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& text : strings) {
        // posix_spawn's signature predates const; it does not write through these.
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::expected<pid_t, int> spawn(const char* program, char* const* argv, char* const* envp,
                                const SpawnOptions& options) {
    if (options.error() != 0) {
        return std::unexpected(options.error());
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program, options.actions(), options.attributes(), argv, envp);
    if (rc != 0) {
        return std::unexpected(rc);
    }
    return pid;
}

}  // namespace util
