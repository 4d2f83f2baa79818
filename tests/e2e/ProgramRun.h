#pragma once
// Running the real program for end-to-end tests: in a directory of the test's own, with
// stdin from /dev/null (so no key wait can hang), its console captured, test-only
// environment variables set for that run only, and a deadline after which it is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
    int code = -1000;  // exit status; -1 comes back as 255
    std::string out;   // standard output and error together
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set in the child only
    std::function<bool()> interruptWhen;  // polled; SIGINT is sent once it returns true
    int deadlineSeconds = 120;
};

// Starts the program in dir with standard input from /dev/null and its console (output
// and error together) going to dir/consoleName; returns its pid without waiting.
inline pid_t StartProgram(const fs::path& dir, const std::vector<std::string>& args,
                          const char* consoleName = "console.txt",
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const fs::path outPath = dir / consoleName;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(121);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(RADAR_ACQ_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(RADAR_ACQ_BINARY, argv.data());
        _exit(122);
    }
    return pid;
}

inline RunResult RunProgram(const fs::path& dir, const std::vector<std::string>& args,
                            const RunOptions& options = {}) {
    const fs::path outPath = dir / "console.txt";
    const pid_t pid = StartProgram(dir, args, "console.txt", options.env);
    RunResult r;
    if (pid < 0) return r;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.deadlineSeconds);
    bool interrupted = false;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (!interrupted && options.interruptWhen && options.interruptWhen()) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end within " << options.deadlineSeconds << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    std::ifstream in(outPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    r.out = s.str();
    return r;
}

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/radar-e2e-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace e2e
