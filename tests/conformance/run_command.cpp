/*
 * Starts a program without a shell, captures its two output streams through pipes and waits for it
 * to end. RunCommand creates the pipes, spawns the child, closes its own write ends, drains both
 * streams and only then collects the exit status. Pipe closes whatever descriptors remain on every
 * return path.
 */
#include "tests/conformance/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2
        // onto stdout and stderr lose that flag and survive.
        if (pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Resetting the descriptor to -1 keeps the destructor from closing it a second time.
    void CloseWrite() {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
};

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    Pipe          out, err;
    if (argv.empty() || out.fds[0] < 0 || err.fds[0] < 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
    // The child reads end-of-file at once instead of waiting on the terminal of the test.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the spawn call. The list must end
    // with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t     pid     = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // As long as the parent holds a write end, its read end never reports end-of-file and the loop
    // below would not finish.
    out.CloseWrite();
    err.CloseWrite();
    if (spawned != 0) {
        result.err = "cannot start " + argv[0];
        return result;
    }

    // Both streams are drained together, so that a child that fills one pipe never blocks.
    std::array<pollfd, 2> watch    = {pollfd{out.fds[0], POLLIN, 0}, pollfd{err.fds[0], POLLIN, 0}};
    std::string*          sinks[2] = {&result.out, &result.err};
    int                   open     = 2;
    char                  buffer[65536];
    while (open > 0) {
        if (poll(watch.data(), watch.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t k = 0; k < watch.size(); ++k) {
            if (watch[k].fd < 0 || watch[k].revents == 0)
                continue;
            const ssize_t n = read(watch[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream drops out while the other
                // is still read.
                watch[k].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Adds no quotes, so an argument with spaces looks like several.
std::string ShowCommand(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) {
        if (!text.empty())
            text += ' ';
        text += a;
    }
    return text;
}
