/*
 * Runs velkor-cli, or the program given in the options, as a child process whose standard input,
 * output and error are pipes, files or pseudo-terminals. It feeds the child its input and collects
 * its output until a deadline, then reports the exit code, any signal, the elapsed time and, if
 * asked, the peak memory. runCli builds the command by wrapping: prlimit goes in front of the
 * program, GNU time in front of that, the test's arguments at the end, and the hosts-file
 * namespace wrapper around everything. lines splits output into lines, and withoutTimes removes
 * JSON fields that change from run to run.
 */
#include "cli_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, which environmentWith copies into the child's.
extern char** environ;

namespace clitest {

namespace {

// The two ends of a channel; -1 marks an end that is closed or not used.
struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int fds[2];
    // O_CLOEXEC keeps the parent's ends out of the child; dup2 onto 0–2 in the spawn clears the
    // flag on those copies only.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    return {fds[0], fds[1]};
}

// A terminal pair: the child writes to `write` (its standard output or error), the test reads `read`.
Pipe makeTerminal() {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Close-on-exec on both ends, so the child keeps only the slave copied onto its descriptor 1
    // or 2.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return {master, slave};
}

// Safe to call twice: it resets fd to -1, so later closes and the poll setup skip it.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Copies the parent's environment except the names in options.env, then appends those with a
// value. For example {"NO_COLOR", nullopt} removes NO_COLOR, and {"NO_COLOR", ""} sets it empty.
std::vector<std::string> environmentWith(const CliOptions& options) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : options.env) replaced = replaced || change.first == name;
        if (!replaced) env.push_back(text);
    }
    for (const auto& change : options.env)
        if (change.second) env.push_back(change.first + "=" + *change.second);
    return env;
}

}  // namespace

std::string cliPath() { return VELKOR_CLI_PATH; }

std::vector<std::string> withHostsFile(const std::string& hostsFile, const std::vector<std::string>& argv) {
    // Names are looked up in the file alone: no query may leave the machine.
    const std::string nsswitch = hostsFile + ".nsswitch.conf";
    std::ofstream(nsswitch) << "hosts: files\n";
    std::vector<std::string> wrapped{
        "unshare", "--map-root-user", "--mount", "sh", "-c",
        "mount --bind \"$0\" /etc/hosts && mount --bind \"$0.nsswitch.conf\" /etc/nsswitch.conf && exec \"$@\"",
        hostsFile};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

CliRun runCli(const std::vector<std::string>& args, const CliOptions& options) {
    // A child that stops reading its input must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Input is a pipe by default; inputFile replaces both ends with the file opened read-only.
    Pipe in = makePipe();
    if (!options.inputFile.empty()) {
        closeFd(in.read);
        closeFd(in.write);
        in.read = open(options.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.read < 0) throw std::runtime_error("cannot open " + options.inputFile);
    }
    Pipe out = options.outputTerminal ? makeTerminal() : makePipe();
    if (!options.outputFile.empty()) {
        closeFd(out.read);
        closeFd(out.write);
        // No O_CREAT: outputFile must already exist. out.read stays -1, so the loop reads standard
        // error only.
        out.write = open(options.outputFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (out.write < 0) throw std::runtime_error("cannot open " + options.outputFile);
    }
    Pipe err = options.errorTerminal ? makeTerminal() : makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    std::vector<std::string> argv = options.program.empty() ? std::vector<std::string>{cliPath()} : options.program;
    // The limits are set for the child alone, soft and hard, by util-linux's prlimit.
    if (!options.resourceLimits.empty()) {
        // These prefixes are added before GNU time's, so with both options set the command runs
        // time, then prlimit, then the program.
        std::vector<std::string> limited{"/usr/bin/prlimit"};
        limited.insert(limited.end(), options.resourceLimits.begin(), options.resourceLimits.end());
        limited.push_back("--");
        argv.insert(argv.begin(), limited.begin(), limited.end());
    }
    // GNU time forks the program from a small process of its own: the peak it
    // reports is the program's, not that of the test it was started from.
    std::string memoryFile;
    if (options.measureMemory) {
        char name[] = "/tmp/velkor-cli-memory-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        memoryFile = name;
        argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", memoryFile, "--"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // The namespace wrapper goes on last, so it encloses time and prlimit too.
    if (!options.hostsFile.empty()) argv = withHostsFile(options.hostsFile, argv);
    std::vector<char*> argp;
    // argp points into argv's strings, so argv must stay alive and unchanged until the spawn.
    for (std::string& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);
    std::vector<std::string> env = environmentWith(options);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    // posix_spawnp searches PATH for argp[0], such as "unshare". rc is an errno value, not -1.
    const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends; otherwise reads would never see end of file after the
    // child exits.
    closeFd(in.read);
    closeFd(out.write);
    closeFd(err.write);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));

    CliRun run;
    std::size_t written = 0;
    // Written as far as the pipe takes it, so that the child's output is read meanwhile.
    fcntl(in.write, F_SETFL, fcntl(in.write, F_GETFL) | O_NONBLOCK);
    // With no input, the child sees end of file at once.
    if (options.input.empty()) closeFd(in.write);
    const auto deadline = started + options.limit;
    // Only the two readers keep the loop going; unwritten input alone does not.
    while (out.read >= 0 || err.read >= 0) {
        pollfd fds[3];
        int count = 0;
        for (int fd : {out.read, err.read}) {
            if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
        }
        if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Past the deadline the child is killed and the loop ends. waitpid then reaps it, giving
        // signaled and exit code 128 + 9 = 137.
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // Poll waits at most 100 ms, so the deadline is checked that often. EINTR just loops
        // again; any other error ends the loop.
        if (poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long long>(left.count(), 100))) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write) {
                const ssize_t n = write(in.write, options.input.data() + written, options.input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // Input is closed once fully written or on a hard error, such as EPIPE now that
                // SIGPIPE is ignored. EAGAIN waits for the next POLLOUT.
                if ((n < 0 && errno != EAGAIN) || written == options.input.size()) closeFd(in.write);
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // A terminal reports EIO once the child has closed its side.
            if (n <= 0) {
                closeFd(fds[i].fd == out.read ? out.read : err.read);
                continue;
            }
            std::string& target = fds[i].fd == out.read ? run.out : run.err;
            target.append(buffer, static_cast<std::size_t>(n));
            // Closing the reader after closeOutputAfter bytes leaves the child writing into a pipe
            // nobody reads.
            if (fds[i].fd == out.read && options.closeOutputAfter && run.out.size() >= *options.closeOutputAfter)
                closeFd(out.read);
        }
    }
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    int status = 0;
    // Blocks until the child ends; after a timeout, this reaps the killed child.
    waitpid(pid, &status, 0);
    if (!memoryFile.empty()) {
        std::ifstream measured(memoryFile);
        // GNU time's %M is the peak resident set size in kilobytes.
        measured >> run.maxResidentKb;
        std::remove(memoryFile.c_str());
    }
    run.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        run.signaled = true;
        run.exitCode = 128 + WTERMSIG(status);
    }
    return run;
}

// Splits on '\n' and drops one trailing '\r'. A final newline adds no empty line: "a\n\nb\n" gives
// {"a", "", "b"}, and "" gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result.push_back(line);
        start = end + 1;
    }
    return result;
}

// Removes these keys from objects at every depth, including objects inside arrays. Keys that are
// absent are simply skipped.
nlohmann::json withoutTimes(nlohmann::json value) {
    if (value.is_object()) {
        value.erase("timings");
        value.erase("ocspResponseTime");
        // Revocation answers are as old as the moment they were made, and take their own time.
        value.erase("thisUpdate");
        value.erase("nextUpdate");
        value.erase("elapsedMs");
        // Whole days left turn over with the clock, between two runs too, and so may the share of a lifetime.
        value.erase("daysLeft");
        value.erase("lifetimeLeftPercent");
        value.erase("leafLifetimeLeftPercent");
        // Connection attempts say how long each took.
        value.erase("attempts");
        for (auto& item : value.items()) item.value() = withoutTimes(item.value());
    } else if (value.is_array()) {
        for (auto& item : value) item = withoutTimes(item);
    }
    return value;
}

}  // namespace clitest
