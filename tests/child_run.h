// Test work run in a child process, which can never go on into the rest of
// the test program: however the work ends, returned or thrown, the child
// exits.
#pragma once

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace testsupport {

// What a child process of RunAs wrote to its standard output, and how it
// ended: its exit status, or -1 when it did not exit.
struct ChildRun {
    std::string out;
    int status;
};

// Runs `work` in a child process as the user `user`, with the group of the
// same number and no others (only root becomes another user; pass geteuid()
// to stay this process's user), after `prepare` (when given) ran there as
// this process's user. The child's exit status is what `work` gives; 90
// when `prepare` fails, 91 when the user cannot be taken, 93 when `work`
// throws (its text then ends the output).
inline ChildRun RunAs(uid_t user, const std::function<bool()>& prepare,
                      const std::function<int()>& work) {
    int out[2];
    if (pipe(out) != 0) return {"cannot make a pipe", -1};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        int code = 93;
        std::string thrown = "something that is no exception";
        try {
            if (prepare && !prepare()) _exit(90);
            // Dumpable again after the change of user, as a program started
            // by that user is, so that its /proc/self is its own.
            if (user != geteuid() && (setgroups(0, nullptr) != 0 || setgid(user) != 0 ||
                                      setuid(user) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0))
                _exit(91);
            code = work();
        } catch (const std::exception& e) {
            thrown = e.what();
        } catch (...) {
        }
        if (code == 93) {
            const std::string text = "the child's work threw: " + thrown;
            if (write(1, text.data(), text.size()) < 0) _exit(code);
        }
        _exit(code);
    }
    close(out[1]);
    ChildRun run{"", -1};
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) run.out.append(buf, n);
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace testsupport
