#include "git/filter_driver.hpp"

#include "git/config_value.hpp"
#include "git/error.hpp"
#include "git/owners.hpp"
#include "git/shell_command.hpp"
#include "util/shell_quote.hpp"
#include "util/unique_fd.hpp"

#include <git2.h>
#include <git2/sys/filter.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>

namespace git {
namespace {

// What `check` found out about one file, kept until `cleanup`.
struct Driver {
    std::string name;
    std::string direction;  // "clean" or "smudge", for messages
    std::string command;    // with %f expanded
    bool required = false;
    std::string work_dir;   // empty for a bare repository: run in the current directory
};

// libgit2 keeps only the error text we leave behind; the return value just says "failed".
int fail_with(const std::string& message) {
    git_error_set_str(GIT_ERROR_FILTER, message.c_str());
    return -1;
}

// git's expansion of a filter command: %f is the quoted path, %% a percent sign, and any other
// %x is kept as written.
std::string expand_command(std::string_view command, std::string_view path) {
    std::string out;
    out.reserve(command.size() + path.size());
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '%' && i + 1 < command.size()) {
            if (command[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (command[i + 1] == 'f') {
                out += util::shell_quote(path);
                ++i;
                continue;
            }
        }
        out += command[i];
    }
    return out;
}

int driver_check(git_filter*, void** payload, const git_filter_source* source, const char** attr_values) {
    // Registered for "filter=*", so the value is a driver name; anything else is not ours.
    if (attr_values == nullptr || attr_values[0] == nullptr ||
        git_attr_value(attr_values[0]) != GIT_ATTR_VALUE_STRING) {
        return GIT_PASSTHROUGH;
    }
    auto driver = std::make_unique<Driver>();
    driver->name = attr_values[0];
    const bool to_odb = git_filter_source_mode(source) == GIT_FILTER_TO_ODB;
    driver->direction = to_odb ? "clean" : "smudge";

    git_repository* repo = git_filter_source_repo(source);
    git_config* raw_config = nullptr;
    if (git_repository_config(&raw_config, repo) < 0) {
        return -1;  // libgit2's own message stays
    }
    Config config(raw_config);
    const std::string prefix = "filter." + driver->name + ".";
    int required = 0;
    if (git_config_get_bool(&required, config.get(), (prefix + "required").c_str()) < 0) {
        git_error_clear();
        required = 0;
    }
    driver->required = required != 0;

    const auto command = config_string(config.get(), prefix + driver->direction);
    if (!command || command->empty()) {
        if (!driver->required) {
            return GIT_PASSTHROUGH;
        }
        std::string message = fmt::format("filter '{}' is required but has no {} command", driver->name,
                                          driver->direction);
        if (config_string(config.get(), prefix + "process")) {
            message += fmt::format(" (filter.{}.process is not supported)", driver->name);
        }
        return fail_with(message);
    }
    const char* path = git_filter_source_path(source);
    driver->command = expand_command(*command, path != nullptr ? path : "");
    if (const char* dir = git_repository_workdir(repo)) {
        driver->work_dir = dir;
    }
    *payload = driver.release();
    return 0;
}

void driver_cleanup(git_filter*, void* payload) {
    delete static_cast<Driver*>(payload);
}

// The content goes into an unlinked temporary file rather than a pipe: the command reads it at
// its own pace while its output goes to a second file, so neither side can block the other.
struct DriverStream {
    git_writestream base;  // first, so libgit2's pointer is ours
    const Driver* driver = nullptr;
    git_writestream* next = nullptr;
    util::UniqueFd input;
};

static_assert(std::is_standard_layout_v<DriverStream>);

DriverStream* self(git_writestream* stream) {
    return reinterpret_cast<DriverStream*>(stream);
}

int stream_write(git_writestream* stream, const char* buffer, std::size_t length) {
    DriverStream* s = self(stream);
    if (auto written = shell::write_all(s->input.get(), std::string_view(buffer, length)); !written) {
        return fail_with(fmt::format("{} filter '{}' failed: {}", s->driver->direction, s->driver->name,
                                     written.error().to_string()));
    }
    return 0;
}

int forward(git_writestream* next, std::string_view data) {
    // Handed on in bounded pieces: the next stream may be a file write or another filter.
    constexpr std::size_t piece = 65536;
    while (!data.empty()) {
        const std::size_t n = std::min(piece, data.size());
        if (const int rc = next->write(next, data.data(), n); rc < 0) {
            return rc;
        }
        data.remove_prefix(n);
    }
    return next->close(next);
}

int stream_close(git_writestream* stream) {
    DriverStream* s = self(stream);
    const Driver& driver = *s->driver;
    const auto failed = [&](const std::string& why) {
        return fail_with(fmt::format("{} filter '{}' failed: {}", driver.direction, driver.name, why));
    };

    auto output = shell::unlinked_temp_file();
    if (!output) {
        return failed(output.error().to_string());
    }
    auto errors = shell::unlinked_temp_file();
    if (!errors) {
        return failed(errors.error().to_string());
    }
    if (lseek(s->input.get(), 0, SEEK_SET) < 0) {
        return failed(util::system_error("lseek failed", errno).to_string());
    }
    auto exit = shell::run(driver.command, driver.work_dir, s->input.get(), output->get(), errors->get());
    if (!exit) {
        if (driver.required) {
            return failed(exit.error().to_string());
        }
    } else if (exit->success()) {
        auto content = shell::read_all(output->get());
        if (!content) {
            return failed(content.error().to_string());
        }
        return forward(s->next, *content);
    } else if (driver.required) {
        std::string why = exit->describe();
        if (auto text = shell::read_all(errors->get()); text) {
            if (auto line = shell::last_line(*text); !line.empty()) {
                why += ": " + line;
            }
        }
        return failed(why);
    }
    // An optional filter that failed leaves the content as it was, as git does.
    auto raw = shell::read_all(s->input.get());
    if (!raw) {
        return failed(raw.error().to_string());
    }
    return forward(s->next, *raw);
}

void stream_free(git_writestream* stream) {
    delete self(stream);
}

int driver_stream(git_writestream** out, git_filter*, void** payload, const git_filter_source*,
                  git_writestream* next) {
    const auto* driver = static_cast<const Driver*>(*payload);
    auto input = shell::unlinked_temp_file();
    if (!input) {
        return fail_with(fmt::format("{} filter '{}' failed: {}", driver->direction, driver->name,
                                     input.error().to_string()));
    }
    auto* stream = new DriverStream{};
    stream->base.write = stream_write;
    stream->base.close = stream_close;
    stream->base.free = stream_free;
    stream->driver = driver;
    stream->next = next;
    stream->input = std::move(*input);
    *out = &stream->base;
    return 0;
}

}  // namespace

util::Result<void> register_filter_drivers() {
    // libgit2 keeps a pointer to this definition for as long as it is registered.
    static git_filter definition = [] {
        git_filter filter{};
        git_filter_init(&filter, GIT_FILTER_VERSION);
        filter.attributes = "filter=*";
        filter.check = driver_check;
        filter.stream = driver_stream;
        filter.cleanup = driver_cleanup;
        return filter;
    }();
    const int rc = git_filter_register("frondelle-driver", &definition, GIT_FILTER_DRIVER_PRIORITY);
    if (rc < 0 && rc != GIT_EEXISTS) {
        return util::fail(call_failed("failed to register the filter driver bridge", rc));
    }
    return {};
}

}  // namespace git
