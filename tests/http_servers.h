// Web servers for the tests of the HTTP source, on free ports of 127.0.0.1:
// Debian's nginx serving a temporary folder, and the tests' own misbehaving
// server (tests/http/fault_server.py). Each is started by the test, with its
// configuration, pid, logs and temporary files inside a temporary folder,
// and stopped by its pid when the object goes. Neither outlives a bound: the
// fault server ends by itself, and nginx is stopped at the end of the test
// (or by ctest's time limit with the test).
#ifndef PELXAMESH_TESTS_HTTP_SERVERS_H
#define PELXAMESH_TESTS_HTTP_SERVERS_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace httptest {

inline double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

inline std::string readText(const std::string& path)
{
    std::string text;
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, fp)) > 0) text.append(chunk, n);
    fclose(fp);
    return text;
}

inline bool writeText(const std::string& path, const std::string& bytes)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return fclose(fp) == 0 && ok;
}

// A folder made for the test, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = testing::TempDir() + "pelxamesh_http_XXXXXX";
        if (mkdtemp(&pattern[0])) path_ = pattern;
        // The workers of an nginx started as root read it as another user.
        if (!path_.empty()) chmod(path_.c_str(), 0755);
    }
    ~TempFolder()
    {
        if (!path_.empty())
            nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A child process, stopped by its pid (SIGTERM, then SIGKILL if it does
// not end within a few seconds) when the object goes.
class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] (searched on PATH), its standard output into a pipe
    // kept in output() when captureOutput, its standard error into errorFile.
    bool start(const std::vector<std::string>& args, const std::string& errorFile, bool captureOutput)
    {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int pipeFds[2] = {-1, -1};
        if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (captureOutput)
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (captureOutput) close(pipeFds[1]);
        if (error != 0) {
            pid_ = -1;
            if (captureOutput) close(pipeFds[0]);
            return false;
        }
        output_ = captureOutput ? pipeFds[0] : -1;
        return true;
    }

    // A line of the child's output, waiting at most seconds for it.
    std::string readLine(double seconds)
    {
        std::string line;
        const double until = now() + seconds;
        while (output_ >= 0 && now() < until) {
            struct pollfd p = {output_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(output_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return std::string();
    }

    // Whether the child is still running.
    bool running()
    {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    void stop()
    {
        if (output_ >= 0) close(output_);
        output_ = -1;
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// A port of 127.0.0.1 that nothing listens on right now.
inline int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t length = sizeof a;
    int port = -1;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool accepting(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    const bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// The body of GET path from 127.0.0.1:port (a plain request, the
// connection closed after it), or empty.
inline std::string httpGet(int port, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    std::string answer;
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
            char chunk[4096];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, (size_t)n);
        }
    }
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// Debian's nginx serving the folder root() on a free port: its
// configuration, pid file, logs and temporary folders under a temporary
// folder of its own; in the foreground (daemon off), stopped by its pid.
class Nginx {
public:
    Nginx()
    {
        const std::string dir = folder_.path();
        if (dir.empty()) {
            failure_ = "cannot make a temporary folder";
            return;
        }
        root_ = dir + "/www";
        mkdir(root_.c_str(), 0755);
        for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
            const int port = freePort();
            if (port < 0) continue;
            const std::string conf = config(port);
            if (conf.empty()) {
                failure_ = std::string("cannot read ") + PELXAMESH_NGINX_CONF;
                return;
            }
            writeText(dir + "/nginx.conf", conf);
            unlink((dir + "/error.log").c_str());
            if (!child_.start({executable(), "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                              dir + "/stderr.log", false)) {
                failure_ = "cannot start " + executable() + ": " + strerror(errno);
                return;
            }
            // Up once it accepts; a port taken in between ends it, and
            // another port is tried.
            const double until = now() + 10;
            while (now() < until && child_.running() && !accepting(port)) usleep(10000);
            if (child_.running() && accepting(port)) {
                port_ = port;
                return;
            }
            child_.stop();
            failure_ = "nginx did not start: " + readText(dir + "/error.log") + readText(dir + "/stderr.log");
        }
    }
    ~Nginx() { child_.stop(); }

    // Empty once nginx serves; else why it does not.
    const std::string& failure() const { return port_ >= 0 ? none_ : failure_; }
    int port() const { return port_; }
    // The folder it serves, and the URL of a path inside it.
    const std::string& root() const { return root_; }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    // The requests it has logged so far, one a line in the shared format
    // (tests/http/nginx.conf.in): GET /path 206 "bytes=0-99" "" 100.
    std::string accessLog() const { return readText(folder_.path() + "/access.log"); }
    int requestsLogged() const
    {
        const std::string log = accessLog();
        int n = 0;
        for (char c : log) n += c == '\n';
        return n;
    }

    static std::string executable()
    {
        for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
            if (access(p, X_OK) == 0) return p;
        return "nginx";
    }

private:
    // The configuration every test server shares, filled in for this one.
    std::string config(int port) const
    {
        std::string c = readText(PELXAMESH_NGINX_CONF);
        if (c.empty()) return c;
        const std::string dir = folder_.path();
        const std::pair<const char*, std::string> fill[] = {
            // Started as root, nginx would hand its workers to a user that cannot read the folder.
            {"@USER@", geteuid() == 0 ? "user root; " : ""},
            {"@WORKERS@", "1"},
            {"@DIR@", dir},
            {"@PORT@", std::to_string(port)},
            {"@ROOT@", root_},
            {"@LOCATIONS@", ""},
        };
        for (const auto& [name, value] : fill)
            for (size_t at = c.find(name); at != std::string::npos; at = c.find(name, at + value.size()))
                c.replace(at, strlen(name), value);
        return c;
    }

    TempFolder folder_;
    Child child_;
    std::string root_, failure_, none_;
    int port_ = -1;
};

// tests/http/fault_server.py serving the folder root() on a free port; it
// says the port it took, and ends by itself after lifetime seconds.
class FaultServer {
public:
    explicit FaultServer(const std::string& script, const std::string& auth = std::string(), double lifetime = 240,
                         double stall = 20)
    {
        const std::string dir = folder_.path();
        if (dir.empty()) {
            failure_ = "cannot make a temporary folder";
            return;
        }
        root_ = dir + "/www";
        mkdir(root_.c_str(), 0755);
        std::vector<std::string> args = {"python3", script, root_, "--lifetime", std::to_string(lifetime),
                                         "--stall", std::to_string(stall)};
        if (!auth.empty()) args.insert(args.end(), {"--auth", auth});
        if (!child_.start(args, dir + "/stderr.log", true)) {
            failure_ = std::string("cannot start python3: ") + strerror(errno);
            return;
        }
        const std::string line = child_.readLine(20);
        port_ = atoi(line.c_str());
        if (port_ <= 0) {
            port_ = -1;
            failure_ = "the fault server did not start: " + readText(dir + "/stderr.log");
        }
    }
    ~FaultServer() { child_.stop(); }

    const std::string& failure() const { return port_ >= 0 ? none_ : failure_; }
    int port() const { return port_; }
    const std::string& root() const { return root_; }
    // The URL of path served as mode.
    std::string url(const std::string& mode, const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/" + path;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    TempFolder folder_;
    Child child_;
    std::string root_, failure_, none_;
    int port_ = -1;
};

}  // namespace httptest

#endif
