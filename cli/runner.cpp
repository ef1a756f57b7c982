#include "runner.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <system_error>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "address_sweep.h"
#include "certificate_record.h"
#include "velkor/address_lookup.h"
#include "velkor/ssl_checker.h"

namespace {

// How many targets may be read ahead of the one printed next: enough to
// keep every job busy while one slow server holds up the output order.
constexpr std::size_t kMinimumWindow = 64;
constexpr std::size_t kWindowPerJob = 4;

// A plain pointer: a thread-local with a destructor needs memory at its first
// use, and glibc ends the process when there is none.
thread_local const std::string* t_checkName = nullptr;

CheckResult inputFailure(TargetInput input) {
    CheckResult result;
    result.input = std::move(input);
    result.error = result.input.error;
    result.diagnosis.failure = CheckFailure{FailureStage::Input, result.error};
    return result;
}

// A check that ran out of memory. Built without allocating: the texts fit
// in the strings themselves, and the input is moved in.
CheckResult outOfMemory(TargetInput&& input) {
    CheckResult result;
    result.input = std::move(input);
    result.error = "Out of memory";
    result.diagnosis.failure.stage = FailureStage::Internal;
    result.diagnosis.failure.reason = "Out of memory";
    return result;
}

// A check that could not run to its end for a failure of the program itself.
CheckResult internalFailure(TargetInput&& input, const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return outOfMemory(std::move(input));
    try {
        const std::string reason = std::string("Internal error: ") + e.what();
        CheckResult result = outOfMemory(std::move(input));
        result.error = reason;
        result.diagnosis.failure.reason = reason;
        return result;
    } catch (const std::bad_alloc&) {
        return outOfMemory(std::move(input));
    }
}

// One piece of work: a target, or with --all-addresses first the lookup of
// its name and then one check per address.
struct Job {
    std::size_t index = 0;  // the target's place in the input
    TargetInput input;
    std::optional<std::size_t> address;  // which address of the name's sweep
};

std::chrono::milliseconds lookupBound(const CheckSettings& settings) {
    return settings.timeout ? *settings.timeout : SSLChecker::kDefaultNetworkTimeout;
}

// Everything the reader, the workers and the output stage share. Held by
// shared pointer: a reader blocked on a silent standard input is left behind
// when the run stops early, and must find its state still there.
struct RunState {
    std::unique_ptr<TargetReader> targets;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;                                  // read, not yet being checked
    std::map<std::size_t, CheckResult> finished;            // checked, not yet handed over
    std::map<std::size_t, std::pair<CheckResult, std::size_t>> sweeps;  // names being swept, checks still to come
    std::vector<SSLChecker*> running;                       // to cancel on stop
    std::atomic<bool> cancelled{false};                     // ends lookups on stop
    std::size_t read = 0;
    std::size_t handed = 0;
    bool readingDone = false;
    bool stopping = false;
    std::exception_ptr broken;  // a result that could not even be kept: the run ends with it
    std::size_t waitingForMemory = 0;  // threads waiting for memory to hand over or read
};

// Waiting for memory: checks that are still running give theirs back when
// they end. Worth waiting for while any run that are not themselves waiting;
// a minute at most in any case. `ownCheck`: the waiting thread's own check
// is among the running ones.
class MemoryWait {
public:
    MemoryWait(RunState& state, bool ownCheck) : m_state(state), m_ownCheck(ownCheck) {}
    ~MemoryWait() {
        if (!m_counted) return;
        std::lock_guard<std::mutex> lock(m_state.mutex);
        --m_state.waitingForMemory;
    }
    MemoryWait(const MemoryWait&) = delete;
    MemoryWait& operator=(const MemoryWait&) = delete;

    /// Called with the state locked after an attempt failed: whether to try again.
    bool worthAnotherTry() {
        if (!m_counted && m_ownCheck) {
            m_counted = true;
            ++m_state.waitingForMemory;
        }
        ++m_attempts;
        if (m_attempts >= kMostAttempts) return false;
        if (m_attempts < kFirstAttempts) return true;
        return m_state.running.size() > m_state.waitingForMemory;
    }

    static void pause() { std::this_thread::sleep_for(kPause); }

private:
    static constexpr auto kPause = std::chrono::milliseconds(20);
    static constexpr int kFirstAttempts = 100;   // 2 s
    static constexpr int kMostAttempts = 3000;   // 60 s
    RunState& m_state;
    bool m_ownCheck;
    bool m_counted = false;
    int m_attempts = 0;
};

// Runs `handOver` (which changes the shared state under its lock). When
// memory runs short even for that, waits for others to give some back and
// tries again; once nothing can give any back, ends the run, since the
// output would otherwise wait forever for what was never handed over.
template <typename HandOver>
void handOverWithRetries(RunState& state, HandOver&& handOver, bool ownCheck) {
    MemoryWait wait(state, ownCheck);
    for (;;) {
        try {
            std::lock_guard<std::mutex> lock(state.mutex);
            handOver();
            state.changed.notify_all();
            return;
        } catch (const std::bad_alloc&) {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!wait.worthAnotherTry()) {
                state.broken = std::current_exception();
                state.stopping = true;
                state.changed.notify_all();
                return;
            }
        }
        MemoryWait::pause();
    }
}

void readTargets(const std::shared_ptr<RunState>& state, std::size_t window) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stopping || state->read - state->handed < window; });
            if (state->stopping) break;
        }
        // Memory running out while a target is made: wait for running checks
        // to give some back and ask for the same target again; a run that
        // cannot go on ends with the error rather than without the rest.
        std::optional<TargetInput> input;
        bool gaveUp = false;
        {
            MemoryWait wait(*state, false);
            for (;;) {
                try {
                    input = state->targets->next();
                    break;
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    if (!dynamic_cast<const std::bad_alloc*>(&e) || !wait.worthAnotherTry()) {
                        state->broken = std::current_exception();
                        state->stopping = true;
                        state->changed.notify_all();
                        gaveUp = true;
                        break;
                    }
                }
                MemoryWait::pause();
            }
        }
        if (gaveUp || !input) break;
        if (input->error.empty()) {
            Job job{0, std::move(*input), std::nullopt};
            handOverWithRetries(*state, [&] {
                job.index = state->read;
                state->queue.push_back(std::move(job));
                ++state->read;
            }, false);
        } else {  // nothing to check: the result is its error
            std::optional<CheckResult> failed;
            try {
                failed = inputFailure(std::move(*input));
            } catch (const std::bad_alloc&) {
                failed = outOfMemory(std::move(*input));
            }
            handOverWithRetries(*state, [&] {
                state->finished.emplace(state->read, std::move(*failed));
                ++state->read;
            }, false);
        }
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->readingDone = true;
    state->changed.notify_all();
}

// The running check leaves the list of those to cancel once its result is in place.
struct RunningCheck {
    RunningCheck(RunState& state, SSLChecker& checker) : m_state(state), m_checker(checker) {}
    ~RunningCheck() {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        const auto at = std::find(m_state.running.begin(), m_state.running.end(), &m_checker);
        if (at != m_state.running.end()) m_state.running.erase(at);
        m_state.changed.notify_all();
    }
    RunningCheck(const RunningCheck&) = delete;
    RunningCheck& operator=(const RunningCheck&) = delete;

private:
    RunState& m_state;
    SSLChecker& m_checker;
};

// Whether work may still come: reading goes on, or a lookup may still queue checks.
bool moreMayCome(const RunState& state) {
    return !state.readingDone || !state.sweeps.empty() || !state.running.empty();
}

// Takes one job from the queue and does it; false once there is no more work.
// Running out of memory fails the job's check, not the run: every job taken
// hands over a result.
bool workOnce(RunState& state, const RunSettings& settings) {
    // Made before a job is taken: when this fails, the job stays queued.
    // The result's place among the finished ones is made here too, so that
    // handing the result over needs no memory when memory runs short.
    const auto checker = std::make_unique<SSLChecker>();
    std::map<std::size_t, CheckResult> place;
    place.emplace(0, CheckResult{});
    auto resultPlace = place.extract(place.begin());
    Job job;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.changed.wait(lock, [&] { return state.stopping || !state.queue.empty() || !moreMayCome(state); });
        if (state.stopping || state.queue.empty()) return false;
        state.running.push_back(checker.get());
        job = std::move(state.queue.front());
        state.queue.pop_front();
    }
    const RunningCheck running(state, *checker);
    if (settings.allAddresses && !job.address) {
        // The name is looked up once; its addresses go to the front of the
        // queue, so that its output is not held up behind later targets.
        CheckResult name;
        std::deque<Job> checks;
        try {
            name = startSweep(job.input, lookUpAddresses(job.input.target.host, job.input.target.port,
                                                         lookupBound(settings.check), &state.cancelled));
            for (std::size_t i = 0; i < name.addressChecks.size(); ++i) checks.push_back(Job{job.index, job.input, i});
            if (checks.empty()) finishSweep(name);
        } catch (const std::exception& e) {
            checks.clear();
            name = internalFailure(std::move(job.input), e);
        }
        handOverWithRetries(state, [&] {
            if (checks.empty()) {
                state.finished.emplace(job.index, std::move(name));
                return;
            }
            const std::size_t count = checks.size();
            state.sweeps.emplace(job.index, std::make_pair(std::move(name), count));
            while (!checks.empty()) {
                state.queue.push_front(std::move(checks.back()));
                checks.pop_back();
            }
        }, true);
        return true;
    }
    CheckResult result;
    try {
        std::string address;
        if (job.address) {
            std::lock_guard<std::mutex> lock(state.mutex);
            address = state.sweeps.at(job.index).first.addressChecks[*job.address].address;
        }
        result = checkTarget(job.input, settings.check, *checker, address);
    } catch (const std::exception& e) {
        result = internalFailure(std::move(job.input), e);
    }
    handOverWithRetries(state, [&] {
        if (!job.address) {
            resultPlace.key() = job.index;
            resultPlace.mapped() = std::move(result);
            state.finished.insert(std::move(resultPlace));
            return;
        }
        auto& sweep = state.sweeps.at(job.index);
        sweep.first.addressChecks[*job.address] = std::move(result);
        if (sweep.second > 1) {
            --sweep.second;
            return;
        }
        finishSweep(sweep.first);
        state.finished.emplace(job.index, std::move(sweep.first));
        state.sweeps.erase(job.index);
    }, true);
    return true;
}

void work(const std::shared_ptr<RunState>& state, const RunSettings& settings) {
    for (;;) {
        try {
            if (!workOnce(*state, settings)) return;
        } catch (const std::bad_alloc&) {
            // No memory even to start a check: wait for others to give some back.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// The whole sweep of one name, in turn on the calling thread.
CheckResult sweepInTurn(const TargetInput& input, const CheckSettings& settings) {
    CheckResult name = startSweep(input, lookUpAddresses(input.target.host, input.target.port, lookupBound(settings)));
    for (CheckResult& check : name.addressChecks) {
        SSLChecker checker;
        check = checkTarget(input, settings, checker, std::string(check.address));
    }
    finishSweep(name);
    return name;
}

// With one job and every target known, nothing is gained by other threads:
// each target is checked and handed over in turn on the calling thread. So
// also when no other thread could be started; `count` is then unknown.
bool runInTurn(TargetReader& targets, std::optional<std::size_t> count, const RunSettings& settings,
               const ResultSink& emit, const ProgressSink& progress) {
    for (std::size_t handed = 0; !count || handed < *count;) {
        std::optional<TargetInput> input = targets.next();
        if (!input) break;
        CheckResult result;
        if (!input->error.empty()) {
            result = inputFailure(std::move(*input));
        } else {
            try {
                if (settings.allAddresses) {
                    result = sweepInTurn(*input, settings.check);
                } else {
                    SSLChecker checker;
                    result = checkTarget(*input, settings.check, checker);
                }
            } catch (const std::exception& e) {
                result = internalFailure(std::move(*input), e);
            }
        }
        if (!emit(std::move(result))) return false;
        ++handed;
        if (progress) progress(handed, count ? *count : handed, count.has_value());
    }
    return true;
}

// Starts up to `count` threads running `body`; fewer when the system refuses more.
std::vector<std::thread> startThreads(std::size_t count, const std::function<void()>& body, int& refusal) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error& e) {
            refusal = e.code().value();
            break;
        } catch (const std::bad_alloc&) {
            refusal = ENOMEM;
            break;
        }
    }
    return threads;
}

}  // namespace

const std::string& currentCheckName() {
    static const std::string none;
    return t_checkName ? *t_checkName : none;
}

std::string CheckResult::label() const {
    if (!input.error.empty()) return input.name();
    std::string text = input.target.host + ":" + std::to_string(input.target.port);
    if (!address.empty()) text += " at " + address;
    return text;
}

std::string CheckResult::displayName() const {
    return address.empty() ? input.name() : input.name() + " at " + address;
}

CheckResult checkTarget(const TargetInput& input, const CheckSettings& settings, SSLChecker& checker,
                        const std::string& address) {
    if (!input.error.empty()) return inputFailure(input);
    CheckResult result;
    result.input = input;
    if (settings.timeout) checker.setCheckTimeout(*settings.timeout);
    checker.setProxy(settings.proxy);
    // A sweep's address, else the target's own connect-to, else the run's.
    const std::optional<ConnectTo>& chosen = input.connectTo ? input.connectTo : settings.connectTo;
    if (!address.empty()) {
        checker.setConnectTo(address);
        result.address = address;
    } else if (chosen) {
        checker.setConnectTo(chosen->address, chosen->port);
        result.address = chosen->address;
    }
    checker.setStartTls(settings.startTls != StartTls::Auto ? settings.startTls : input.target.startTls);
    checker.setRevocation(settings.revocation);
    checker.setCtLogList(settings.ctLogs, settings.ctLogsProblem);
    checker.setTrustSettings(settings.trust);
    const std::string name = input.name();
    struct Naming {
        explicit Naming(const std::string& name) { t_checkName = &name; }
        ~Naming() { t_checkName = nullptr; }
        Naming(const Naming&) = delete;
        Naming& operator=(const Naming&) = delete;
    } naming(name);
    bool returned = false;
    try {
        returned = checker.checkCertificate(input.target.host, input.target.port, result.chain);
    } catch (const std::exception& e) {
        // The engine catches its own failures; this is memory running out.
        result.error = dynamic_cast<const std::bad_alloc*>(&e) ? std::string("Out of memory")
                                                               : std::string("Internal error: ") + e.what();
    }
    result.diagnosis = checker.diagnosis();
    result.trace = checker.sslTrace();
    result.ok = returned && result.diagnosis.succeeded() && !result.chain.certificates.empty();
    if (result.ok) {
        result.handles = checker.certificateHandles();
        for (const X509Handle& handle : result.handles) result.sha256.push_back(sha256Hex(handle.get()));
        result.sha256.resize(result.chain.certificates.size());
    } else {
        result.chain.certificates.clear();
        if (result.error.empty()) result.error = result.diagnosis.failure.reason;
        if (result.error.empty()) result.error = "The check failed";
        if (result.diagnosis.succeeded()) result.diagnosis.failure = CheckFailure{FailureStage::Internal, result.error};
    }
    return result;
}

bool runChecks(std::unique_ptr<TargetReader> targets, const RunSettings& settings, const ResultSink& emit,
               const ProgressSink& progress) {
    if (settings.jobs <= 1)
        if (const std::optional<std::size_t> count = targets->knownCount())
            return runInTurn(*targets, *count, settings, emit, progress);

    auto state = std::make_shared<RunState>();
    state->targets = std::move(targets);
    const auto jobs = static_cast<std::size_t>(std::max(1, settings.jobs));
    // Every job may be looking up a name at once; below the default, the default stays.
    SSLChecker::allowConcurrentChecks(settings.jobs);
    const std::size_t window = std::max(kMinimumWindow, kWindowPerJob * jobs);

    // Run with the threads the system grants. Without a reader the calling
    // thread reads and checks one target after the other; without a worker
    // it checks what the reader queues.
    int refusal = 0;
    std::vector<std::thread> readers = startThreads(1, [state, window] { readTargets(state, window); }, refusal);
    if (readers.empty()) {
        if (settings.fewerJobs && jobs > 1) settings.fewerJobs(1, refusal);
        return runInTurn(*state->targets, std::nullopt, settings, emit, progress);
    }
    std::thread reader = std::move(readers.front());
    std::vector<std::thread> workers = startThreads(jobs, [state, settings] { work(state, settings); }, refusal);
    const bool checkHere = workers.empty();
    if (workers.size() < jobs && settings.fewerJobs)
        settings.fewerJobs(std::max(1, static_cast<int>(workers.size())), refusal);

    bool stopped = false;
    std::exception_ptr failure;
    for (;;) {
        CheckResult result;
        std::size_t handed = 0;
        std::size_t known = 0;
        bool allKnown = false;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            const auto ready = [&] {
                if (state->finished.empty()) return false;
                return settings.completionOrder || state->finished.begin()->first == state->handed;
            };
            state->changed.wait(lock, [&] {
                return ready() || state->broken || (checkHere && !state->queue.empty()) ||
                       (state->readingDone && state->handed == state->read);
            });
            if (state->broken) {
                failure = state->broken;
                stopped = true;
                for (SSLChecker* checker : state->running) checker->cancel();
                break;
            }
            if (ready()) {
                auto next = state->finished.begin();
                result = std::move(next->second);
                state->finished.erase(next);
            } else if (checkHere && !state->queue.empty()) {
                // What is not ready is the next job in the queue: do it here.
                lock.unlock();
                try {
                    workOnce(*state, settings);
                } catch (const std::bad_alloc&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                continue;
            } else {
                break;
            }
        }
        bool goOn = false;
        try {
            goOn = emit(std::move(result));
        } catch (...) {
            // Rethrown once every thread is joined.
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            handed = ++state->handed;
            known = state->read;
            allKnown = state->readingDone;
            if (!goOn) {
                state->stopping = true;
                for (SSLChecker* checker : state->running) checker->cancel();
                state->cancelled = true;
            }
            state->changed.notify_all();
        }
        if (!goOn) {
            stopped = true;
            break;
        }
        try {
            if (progress) progress(handed, known, allKnown);
        } catch (const std::exception&) {
            // A progress line is not worth the run.
        }
    }

    for (std::thread& worker : workers) worker.join();
    bool readerDone = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        readerDone = state->readingDone;
    }
    // A reader waiting on input that never comes is left behind with its state.
    if (readerDone || !stopped)
        reader.join();
    else
        reader.detach();
    if (failure) std::rethrow_exception(failure);
    return !stopped;
}
