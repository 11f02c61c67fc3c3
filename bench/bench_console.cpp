// Console benchmark: how long a warning takes while the service's standard output is a pipe
// that its reader drains slowly. The process logs through the real log back end with its
// standard output replaced by a pipe; a thread of its own reads that pipe at a fixed rate
// (2 MB/s). Two threads log info lines faster than that, and a third logs a warning every
// 50 ms and times each call. At the end the log is shut down, which is timed as well.
//
// Usage: bench_console [seconds [lines per second per thread]]   (default: 10 20000)
// Prints the warnings' median, 99th percentile and worst time, the time of the shut-down, the
// bytes the reader got and the lines the console's count lines say it left out (so far), then
// the limits and, last, "max warning latency <ms>". Exits 1 when a
// warning or the shut-down takes longer than its limit (a warning that has not returned 5 s
// after the run counts with its wait so far), 2 when the set-up fails.

#include "core/applogger.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double READ_BYTES_PER_SECOND = 2'000'000;
constexpr auto WARNING_PERIOD = std::chrono::milliseconds(50);
constexpr double LIMIT_MS = 250;
// The end may wait for the console, but not for long.
constexpr double SHUTDOWN_LIMIT_MS = 3000;
// A line of the logging threads: about 120 bytes with the pattern.
const std::string FILLER(60, 'x');

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

FILE* g_out = nullptr;

[[noreturn]] void finish(double worstMs, bool stuck, bool shutdownTooLong = false)
{
    std::fprintf(g_out, "limit %.0f ms (shut-down %.0f ms)\n", LIMIT_MS, SHUTDOWN_LIMIT_MS);
    std::fprintf(g_out, "max warning latency %.1f ms%s\n", worstMs,
        stuck ? " (a call had not returned; its wait so far)" : "");
    std::fflush(g_out);
    ::_exit(worstMs > LIMIT_MS || shutdownTooLong ? 1 : 0);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int linesPerSecond = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;

    // The figures go to the real standard output; the log's console gets the pipe.
    const int realOut = ::dup(STDOUT_FILENO);
    g_out = ::fdopen(realOut, "w");
    int pipeFds[2];
    if (!g_out || ::pipe(pipeFds) != 0 || ::dup2(pipeFds[1], STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "bench_console: no pipe\n");
        return 2;
    }
    ::close(pipeFds[1]);

    std::atomic<bool> stopReading { false };
    std::atomic<long long> bytesRead { 0 };
    std::atomic<long long> leftOut { 0 }; // what the console's count lines say
    std::thread reader([&] {
        const Clock::time_point start = Clock::now();
        std::vector<char> buffer(64 * 1024);
        std::string partial;
        const std::string countText = " lines were not written to the console";
        while (!stopReading) {
            const double allowed = msSince(start) / 1000.0 * READ_BYTES_PER_SECOND - bytesRead;
            if (allowed < 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const ssize_t n
                = ::read(pipeFds[0], buffer.data(), std::min(buffer.size(), std::size_t(allowed)));
            if (n <= 0)
                break;
            bytesRead += n;
            partial.append(buffer.data(), std::size_t(n));
            std::size_t lineStart = 0;
            for (std::size_t end; (end = partial.find('\n', lineStart)) != std::string::npos;
                 lineStart = end + 1) {
                const std::size_t at = partial.find(countText, lineStart);
                if (at < end) {
                    const std::size_t number = partial.rfind(' ', at - 1) + 1;
                    leftOut += std::atoll(partial.c_str() + number);
                }
            }
            partial.erase(0, lineStart);
        }
    });
    reader.detach(); // it may be blocked in read() at the end

    QTemporaryDir dir;
    if (!dir.isValid()
        || !AppLogger::initialize(dir.filePath("logs/bench.log"), 5 * 1024 * 1024, 10)) {
        std::fprintf(stderr, "bench_console: no log\n");
        return 2;
    }

    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> stop { false };
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t) {
        loggers.emplace_back([&, t] {
            const Clock::time_point start = Clock::now();
            for (long long i = 0; !stop; ++i) {
                AppLogger::info("BenchConsole::log: thread %d line %lld %s", t, i, FILLER.c_str());
                const auto due = start + std::chrono::microseconds(i * 1'000'000 / linesPerSecond);
                if (due > Clock::now())
                    std::this_thread::sleep_until(due);
            }
        });
    }

    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<long long> inFlightSinceNs { 0 }; // 0: no call running
    std::thread warner([&] {
        for (int i = 0; !stop; ++i) {
            const Clock::time_point start = Clock::now();
            inFlightSinceNs = start.time_since_epoch().count();
            AppLogger::warning("BenchConsole::warn: warning %d", i);
            const double ms = msSince(start);
            inFlightSinceNs = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                latencies.push_back(ms);
            }
            std::this_thread::sleep_until(start + WARNING_PERIOD);
        }
    });

    std::this_thread::sleep_until(end);
    stop = true;
    // A warning still waiting after a grace time: the run's figure is that wait.
    const Clock::time_point grace = Clock::now() + std::chrono::seconds(5);
    while (inFlightSinceNs != 0 && Clock::now() < grace)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long long since = inFlightSinceNs;
    if (since != 0) {
        const double waited = std::chrono::duration<double, std::milli>(
            Clock::now().time_since_epoch() - Clock::duration(since))
                                  .count();
        std::fprintf(g_out, "warnings: %zu returned in %d s; one has waited %.0f ms\n",
            latencies.size(), seconds, waited);
        finish(waited, true);
    }
    warner.join();
    for (std::thread& thread : loggers)
        thread.join();

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies.at(std::size_t(q * (latencies.size() - 1))); };
    std::fprintf(g_out, "warnings: %zu in %d s, median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
        latencies.size(), seconds, at(0.5), at(0.99), latencies.back());

    const Clock::time_point shutdownStart = Clock::now();
    std::atomic<bool> shutDown { false };
    std::thread ender([&] {
        AppLogger::shutdown();
        shutDown = true;
    });
    ender.detach();
    const Clock::time_point shutdownGrace = Clock::now() + std::chrono::seconds(30);
    while (!shutDown && Clock::now() < shutdownGrace)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double shutdownMs = msSince(shutdownStart);
    std::fprintf(g_out,
        "shut-down: %.0f ms%s; console read: %lld bytes; lines left out of it: %lld\n", shutdownMs,
        shutDown ? "" : " (had not returned)", bytesRead.load(), leftOut.load());
    stopReading = true;
    finish(latencies.back(), false, !shutDown || shutdownMs > SHUTDOWN_LIMIT_MS);
}
