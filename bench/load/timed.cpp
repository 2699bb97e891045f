// The measured run of timed.hpp: starts the threads, reads both sides' CPU
// time over the measured span alone, adds up the threads' tallies and
// prints the report, whose last line bench/compare reads.
#include "timed.hpp"

#include <cstdio>
#include <thread>
#include <vector>

namespace load {

namespace {

// rss_kib: the server's resident memory before the connections opened and
// the most it held by the end, in KiB; -1 when unknown.
void print_rate(const options& o, const thread_result& all, double seconds, double gen_cpu, double srv_cpu,
                long rss_idle_kib, long rss_peak_kib)
{
    const double peak_per_conn = rss_idle_kib >= 0 && rss_peak_kib >= 0
                                     ? static_cast<double>(rss_peak_kib - rss_idle_kib) * 1024.0 / o.connections
                                     : -1.0;
    const bool churn = o.mode == "churn";
    const double rate = static_cast<double>(all.done) / seconds;
    const auto us = [&](double p) { return static_cast<double>(all.latency.percentile(p)) / 1000.0; };
    std::printf("%s: %u connection(s)%s, %u thread(s), %.1f s measured after %.1f s warm-up\n", o.mode.c_str(),
                o.connections, churn ? " at a time" : (", depth " + std::to_string(o.depth)).c_str(), o.threads,
                seconds, o.warmup);
    std::printf("  %.0f %s/s, latency p50 %.1f us, p99 %.1f us, p99.9 %.1f us, %llu errors%s%s\n", rate,
                churn ? "connections" : "requests", us(0.5), us(0.99), us(0.999),
                static_cast<unsigned long long>(all.errors), all.errors ? ", first: " : "", all.first_error.c_str());
    // The shape of the distribution, not only its tail: a wide middle means
    // some connections wait for others, which the p99 alone does not tell.
    std::printf("  latency distribution, us:");
    for (const double p : {0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 0.999, 1.0})
        std::printf(" p%g %.0f", 100 * p, us(p));
    std::printf("\n");
    std::printf("  CPU while measured: load generator %.0f%% of a core", 100 * gen_cpu / seconds);
    if (o.pid > 0)
        std::printf(", server %.0f%% of a core", 100 * srv_cpu / seconds);
    std::printf("\n");
    if (peak_per_conn >= 0)
        std::printf("  server peak resident memory over its idle self: %.0f bytes per connection\n", peak_per_conn);
    std::printf("RESULT mode=%s rate=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f errors=%llu gen_cpu=%.0f srv_cpu=%.0f "
                "peak_bytes_per_conn=%.0f srv_rss_kib=%ld srv_peak_kib=%ld gen_threads=%u\n",
                o.mode.c_str(), rate, us(0.5), us(0.99), us(0.999), static_cast<unsigned long long>(all.errors),
                100 * gen_cpu / seconds, o.pid > 0 ? 100 * srv_cpu / seconds : -1.0, peak_per_conn, rss_idle_kib,
                rss_peak_kib, o.threads);
}

} // namespace

int run_timed(const options& o, const timed_thread& body, long rss_idle)
{
    const std::uint64_t start = now_ns();
    const timeline tl{start + static_cast<std::uint64_t>(o.warmup * 1e9),
                      start + static_cast<std::uint64_t>((o.warmup + o.duration) * 1e9)};
    std::vector<thread_result> results(o.threads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < o.threads; ++i)
        workers.emplace_back(body, i, tl, std::ref(results[i]));
    sleep_until(tl.measure_from);
    const double gen0 = self_cpu_seconds();
    const double srv0 = proc_cpu_seconds(o.pid);
    sleep_until(tl.measure_to);
    const double gen1 = self_cpu_seconds();
    const double srv1 = proc_cpu_seconds(o.pid);
    for (auto& w : workers)
        w.join();

    thread_result all;
    for (auto& r : results) {
        all.latency.merge(r.latency);
        all.done += r.done;
        if (all.errors == 0 && r.errors > 0)
            all.first_error = r.first_error;
        all.errors += r.errors;
    }
    const long rss_peak = rss_idle >= 0 ? proc_rss_kib(o.pid, "VmHWM:") : -1;
    print_rate(o, all, static_cast<double>(tl.measure_to - tl.measure_from) / 1e9, gen1 - gen0, srv1 - srv0, rss_idle,
               rss_peak);
    return all.errors == 0 && all.done > 0 ? 0 : 1;
}

} // namespace load
