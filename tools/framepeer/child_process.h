// A program run as a child process with its output in a temporary log file,
// for the server tests and the server benchmark.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_frames.h"

namespace framepeer {

class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        char tmpl[] = "/tmp/framefeed_child_XXXXXX";
        int fd = mkstemp(tmpl);
        _logPath = tmpl;
        std::vector<std::string> argvStrings{program};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStrings) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        _pid = fork();
        if (_pid == 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fd);
    }
    // Ends the child (SIGTERM, by its id) if it still runs.
    ~ChildProcess() {
        if (_pid > 0 && !_exited) {
            kill(_pid, SIGTERM);
            int status;
            waitpid(_pid, &status, 0);
        }
        unlink(_logPath.c_str());
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits (at most two minutes) until the child exits; its wait status.
    int waitExit() {
        for (int i = 0; i < 1200 && !_exited; ++i) {
            poll();
            if (!_exited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return _status;
    }
    bool running() {
        poll();
        return !_exited;
    }
    pid_t pid() const { return _pid; }
    // The child's peak resident size in KiB, once it has exited (0 before).
    long maxResidentKib() const { return _usage.ru_maxrss; }
    // Waits until the server says it listens and accepts a connection on
    // `port`; false when it exits first or takes more than two minutes.
    bool waitListening(uint16_t port) {
        for (int i = 0; i < 1200; ++i) {
            if (!running()) return false;
            if (log().find("TCP Server listening on ") != std::string::npos) {
                Connection probe("127.0.0.1", port, 5);
                if (probe.connected()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Waits (at most 20 s) until the child's log holds `text`.
    bool waitLog(const std::string& text) const {
        for (int i = 0; i < 200; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return log().find(text) != std::string::npos;
    }
    std::string log() const {
        std::ifstream in(_logPath);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    void poll() {
        if (_exited) return;
        int status = 0;
        if (wait4(_pid, &status, WNOHANG, &_usage) == _pid) {
            _exited = true;
            _status = status;
        }
    }
    pid_t _pid = -1;
    bool _exited = false;
    int _status = -1;
    rusage _usage{};
    std::string _logPath;
};

}  // namespace framepeer
