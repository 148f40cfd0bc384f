// Programs run by the shell beside kofer: the compressor of -I, the command of --to-command,
// the command of a checkpoint. Each gets the standard streams it is given and the
// environment with some strings added, and is waited for by its caller.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/host.h"

extern char** environ;

pid_t host_shell_start(const char* command, int input, int output, const std::vector<std::string>& environment) {
    // What kofer has written comes before what the program writes.
    std::fflush(stdout);
    std::fflush(stderr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0 && input != 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (output >= 0 && output != 1) posix_spawn_file_actions_adddup2(&actions, output, 1);
    // The program starts with the signals as the system gives them, not as kofer set them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> strings;
    for (char** e = environ; *e; ++e) strings.push_back(*e);
    for (const std::string& added : environment) strings.push_back(const_cast<char*>(added.c_str()));
    strings.push_back(nullptr);
    char shell[] = "/bin/sh", option[] = "-c";
    char* argv[] = {shell, option, const_cast<char*>(command), nullptr};
    pid_t child = -1;
    int started = ::posix_spawn(&child, shell, &actions, &attributes, argv, strings.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        errno = started;
        return -1;
    }
    return child;
}

int host_child_wait(pid_t child, int& status) {
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return 0;
}

bool host_child_report(const char* label, int status) {
    std::string room;
    const char* shown = label ? host_shown(label, room) : nullptr;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status))
        host_diag("kofer: %s%sChild returned status %d\n", shown ? shown : "", shown ? ": " : "", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        host_diag("kofer: %s%sChild died with signal %d\n", shown ? shown : "", shown ? ": " : "", WTERMSIG(status));
    else
        host_diag("kofer: %s%sChild ended strangely\n", shown ? shown : "", shown ? ": " : "");
    return false;
}

void host_broken_pipes_reported() { std::signal(SIGPIPE, SIG_IGN); }
