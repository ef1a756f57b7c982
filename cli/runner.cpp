#include "runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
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

thread_local std::string t_checkName;

CheckResult inputFailure(TargetInput input) {
    CheckResult result;
    result.input = std::move(input);
    result.error = result.input.error;
    result.diagnosis.failure = CheckFailure{FailureStage::Input, result.error};
    return result;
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
};

void readTargets(const std::shared_ptr<RunState>& state, std::size_t window) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stopping || state->read - state->handed < window; });
            if (state->stopping) break;
        }
        std::optional<TargetInput> input;
        try {
            input = state->targets->next();
        } catch (const std::exception&) {
            // Out of memory while reading: what was read is still checked.
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!input) break;
        const std::size_t index = state->read++;
        if (input->error.empty())
            state->queue.push_back(Job{index, std::move(*input), std::nullopt});
        else  // nothing to check: the result is its error
            state->finished.emplace(index, inputFailure(std::move(*input)));
        state->changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->readingDone = true;
    state->changed.notify_all();
}

// Whether work may still come: reading goes on, or a lookup may still queue checks.
bool moreMayCome(const RunState& state) {
    return !state.readingDone || !state.sweeps.empty() || !state.running.empty();
}

void work(const std::shared_ptr<RunState>& state, const RunSettings& settings) {
    for (;;) {
        Job job;
        SSLChecker checker;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty() || !moreMayCome(*state); });
            if (state->stopping || state->queue.empty()) return;
            job = std::move(state->queue.front());
            state->queue.pop_front();
            state->running.push_back(&checker);
        }
        if (settings.allAddresses && !job.address) {
            // The name is looked up once; its addresses go to the front of the
            // queue, so that its output is not held up behind later targets.
            const AddressLookup lookup = lookUpAddresses(job.input.target.host, job.input.target.port,
                                                         lookupBound(settings.check), &state->cancelled);
            CheckResult name = startSweep(job.input, lookup);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->running.erase(std::find(state->running.begin(), state->running.end(), &checker));
            const std::size_t count = name.addressChecks.size();
            if (count == 0) {
                finishSweep(name);
                state->finished.emplace(job.index, std::move(name));
            } else {
                for (std::size_t i = count; i-- > 0;) state->queue.push_front(Job{job.index, job.input, i});
                state->sweeps.emplace(job.index, std::make_pair(std::move(name), count));
            }
            state->changed.notify_all();
            continue;
        }
        std::string address;
        if (job.address) {
            std::lock_guard<std::mutex> lock(state->mutex);
            address = state->sweeps.at(job.index).first.addressChecks[*job.address].address;
        }
        CheckResult result = checkTarget(job.input, settings.check, checker, address);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->running.erase(std::find(state->running.begin(), state->running.end(), &checker));
        if (job.address) {
            auto& sweep = state->sweeps.at(job.index);
            sweep.first.addressChecks[*job.address] = std::move(result);
            if (--sweep.second == 0) {
                finishSweep(sweep.first);
                state->finished.emplace(job.index, std::move(sweep.first));
                state->sweeps.erase(job.index);
            }
        } else {
            state->finished.emplace(job.index, std::move(result));
        }
        state->changed.notify_all();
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
// each target is checked and handed over in turn on the calling thread.
bool runInTurn(TargetReader& targets, std::size_t count, const RunSettings& settings, const ResultSink& emit,
               const ProgressSink& progress) {
    for (std::size_t handed = 0; handed < count;) {
        std::optional<TargetInput> input = targets.next();
        if (!input) break;
        CheckResult result;
        if (input->error.empty() && settings.allAddresses) {
            result = sweepInTurn(*input, settings.check);
        } else if (input->error.empty()) {
            SSLChecker checker;
            result = checkTarget(*input, settings.check, checker);
        } else {
            result = inputFailure(std::move(*input));
        }
        if (!emit(std::move(result))) return false;
        ++handed;
        if (progress) progress(handed, count, true);
    }
    return true;
}

}  // namespace

const std::string& currentCheckName() { return t_checkName; }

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
    t_checkName = input.name();
    bool returned = false;
    try {
        returned = checker.checkCertificate(input.target.host, input.target.port, result.chain);
    } catch (const std::exception& e) {
        // The engine catches its own failures; this is memory running out.
        result.error = std::string("Internal error: ") + e.what();
    }
    t_checkName.clear();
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

    std::thread reader(readTargets, state, window);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < jobs; ++i) workers.emplace_back(work, state, settings);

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
            state->changed.wait(lock, [&] { return ready() || (state->readingDone && state->handed == state->read); });
            if (!ready()) break;
            auto next = state->finished.begin();
            result = std::move(next->second);
            state->finished.erase(next);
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
        if (progress) progress(handed, known, allKnown);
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
