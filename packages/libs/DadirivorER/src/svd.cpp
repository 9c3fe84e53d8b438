#include "DadirivorER/svd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/thread.hpp"

namespace dadirivor_er {

namespace {

constexpr float kEps = 1e-9f;

using Pair = std::pair<std::size_t, std::size_t>;

void fail(std::string message) { throw std::invalid_argument(std::move(message)); }

std::size_t checked_mul(std::size_t a, std::size_t b) {
    std::size_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        throw std::length_error("JacobiSvd: matrix size overflows");
    }
    return r;
}

// Column-major work state: column j of the work matrix at a[j * m], of V at v[j * n].
struct Work {
    std::size_t m = 0;
    std::size_t n = 0;
    std::vector<float> a;
    std::vector<float> v;

    float* col(std::size_t j) { return a.data() + j * m; }
    float* vcol(std::size_t j) { return v.data() + j * n; }
};

// Rotates x and y by (c, s): x' = c x - s y, y' = s x + c y, elementwise.
void apply_rotation(float* __restrict x, float* __restrict y, std::size_t len, float c, float s) {
    for (std::size_t i = 0; i < len; ++i) {
        const float xi = x[i];
        const float yi = y[i];
        x[i] = c * xi - s * yi;
        y[i] = s * xi + c * yi;
    }
}

// The rotation that orthogonalises columns p and q, or none when they already are (to
// f32 accuracy). Sums run over the rows in ascending order.
struct Rotation {
    bool rotate = false;
    float c = 1.0f;
    float s = 0.0f;
};

Rotation rotation_from_sums(float alpha, float beta, float gamma) {
    Rotation r;
    if (std::sqrt(std::fabs(beta)) * (std::sqrt(std::fabs(alpha)) * kEps) >= std::fabs(gamma)) {
        return r;
    }
    const float zeta = (beta - alpha) / (gamma + gamma);
    const float g = zeta < 0.0f ? -1.0f : 1.0f;
    const float t = g / (std::fabs(zeta) + std::sqrt(zeta * zeta + 1.0f));
    r.rotate = true;
    r.c = 1.0f / std::sqrt(t * t + 1.0f);
    r.s = t * r.c;
    return r;
}

void rotate_pair(Work& w, const Pair& pq) {
    const float* __restrict x = w.col(pq.first);
    const float* __restrict y = w.col(pq.second);
    float alpha = 0.0f;
    float beta = 0.0f;
    float gamma = 0.0f;
    for (std::size_t i = 0; i < w.m; ++i) {
        alpha = alpha + x[i] * x[i];
        beta = beta + y[i] * y[i];
        gamma = gamma + x[i] * y[i];
    }
    const Rotation r = rotation_from_sums(alpha, beta, gamma);
    if (!r.rotate) {
        return;
    }
    apply_rotation(w.col(pq.first), w.col(pq.second), w.m, r.c, r.s);
    apply_rotation(w.vcol(pq.first), w.vcol(pq.second), w.n, r.c, r.s);
}

// Four lanes of f32. Lane-wise multiply and add round exactly like the scalar operations
// (no contraction under EXACT_FP), so a lane computes the same sum a scalar loop would.
typedef float Lanes __attribute__((vector_size(16)));
typedef int LaneIndex __attribute__((vector_size(16)));

Lanes load4(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sums of four pairs at once, one pair per lane: rows are read four at a time from each
// column and transposed so that each step adds one row to every lane, rows ascending.
struct FourSums {
    Lanes alpha{0, 0, 0, 0};
    Lanes beta{0, 0, 0, 0};
    Lanes gamma{0, 0, 0, 0};
};

struct FourColumns {
    const float* c[4];
};

void transpose4(Lanes r0, Lanes r1, Lanes r2, Lanes r3, Lanes out[4]) {
    const Lanes lo01 = __builtin_shuffle(r0, r1, LaneIndex{0, 4, 1, 5});
    const Lanes lo23 = __builtin_shuffle(r2, r3, LaneIndex{0, 4, 1, 5});
    const Lanes hi01 = __builtin_shuffle(r0, r1, LaneIndex{2, 6, 3, 7});
    const Lanes hi23 = __builtin_shuffle(r2, r3, LaneIndex{2, 6, 3, 7});
    out[0] = __builtin_shuffle(lo01, lo23, LaneIndex{0, 1, 4, 5});
    out[1] = __builtin_shuffle(lo01, lo23, LaneIndex{2, 3, 6, 7});
    out[2] = __builtin_shuffle(hi01, hi23, LaneIndex{0, 1, 4, 5});
    out[3] = __builtin_shuffle(hi01, hi23, LaneIndex{2, 3, 6, 7});
}

void accumulate_rows(FourSums& s, const FourColumns& x, const FourColumns& y, std::size_t i) {
    Lanes xr[4];
    Lanes yr[4];
    transpose4(load4(x.c[0] + i), load4(x.c[1] + i), load4(x.c[2] + i), load4(x.c[3] + i), xr);
    transpose4(load4(y.c[0] + i), load4(y.c[1] + i), load4(y.c[2] + i), load4(y.c[3] + i), yr);
    for (int r = 0; r < 4; ++r) {
        s.alpha = s.alpha + xr[r] * xr[r];
        s.beta = s.beta + yr[r] * yr[r];
        s.gamma = s.gamma + xr[r] * yr[r];
    }
}

void accumulate_row(FourSums& s, const FourColumns& x, const FourColumns& y, std::size_t i) {
    const Lanes xv{x.c[0][i], x.c[1][i], x.c[2][i], x.c[3][i]};
    const Lanes yv{y.c[0][i], y.c[1][i], y.c[2][i], y.c[3][i]};
    s.alpha = s.alpha + xv * xv;
    s.beta = s.beta + yv * yv;
    s.gamma = s.gamma + xv * yv;
}

FourColumns firsts(Work& w, const Pair* pairs) {
    return {{w.col(pairs[0].first), w.col(pairs[1].first), w.col(pairs[2].first),
             w.col(pairs[3].first)}};
}

FourColumns seconds(Work& w, const Pair* pairs) {
    return {{w.col(pairs[0].second), w.col(pairs[1].second), w.col(pairs[2].second),
             w.col(pairs[3].second)}};
}

void apply_sums(Work& w, const Pair* pairs, const FourSums& s) {
    for (int lane = 0; lane < 4; ++lane) {
        const Rotation r = rotation_from_sums(s.alpha[lane], s.beta[lane], s.gamma[lane]);
        if (r.rotate) {
            const Pair& pq = pairs[lane];
            apply_rotation(w.col(pq.first), w.col(pq.second), w.m, r.c, r.s);
            apply_rotation(w.vcol(pq.first), w.vcol(pq.second), w.n, r.c, r.s);
        }
    }
}

// Eight pairs of one stage share no column, so their sums can all be formed before any of
// them is rotated; two groups of four lanes keep enough independent chains in flight.
void rotate_eight_pairs(Work& w, const Pair* pairs) {
    const FourColumns x1 = firsts(w, pairs), y1 = seconds(w, pairs);
    const FourColumns x2 = firsts(w, pairs + 4), y2 = seconds(w, pairs + 4);
    FourSums s1, s2;
    std::size_t i = 0;
    for (; i + 4 <= w.m; i += 4) {
        accumulate_rows(s1, x1, y1, i);
        accumulate_rows(s2, x2, y2, i);
    }
    for (; i < w.m; ++i) {
        accumulate_row(s1, x1, y1, i);
        accumulate_row(s2, x2, y2, i);
    }
    apply_sums(w, pairs, s1);
    apply_sums(w, pairs + 4, s2);
}

#if defined(__x86_64__)
// With AVX the eight pairs fill one register of eight lanes. Rows are read four at a time
// from each column; the upper 128 bits hold the columns of pairs 4 to 7, so a transpose
// within each half (half the shuffles of the two four-lane transposes) gives each lane its
// own pair's row, and each lane still adds the rows in ascending order: the same sums, bit
// for bit, as the four-lane path.
__attribute__((target("avx"))) void apply_rotation_avx(float* __restrict x, float* __restrict y,
                                                       std::size_t len, float c, float s) {
    for (std::size_t i = 0; i < len; ++i) {
        const float xi = x[i];
        const float yi = y[i];
        x[i] = c * xi - s * yi;
        y[i] = s * xi + c * yi;
    }
}

__attribute__((target("avx"))) inline __m256 two_halves(const float* low, const float* high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

__attribute__((target("avx"))) inline void transpose_halves(__m256& r0, __m256& r1, __m256& r2,
                                                             __m256& r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t2, 0x44);
    r1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    r2 = _mm256_shuffle_ps(t1, t3, 0x44);
    r3 = _mm256_shuffle_ps(t1, t3, 0xEE);
}

__attribute__((target("avx"))) void rotate_eight_pairs_avx(Work& w, const Pair* pairs) {
    const float* x[8];
    const float* y[8];
    for (int l = 0; l < 8; ++l) {
        x[l] = w.col(pairs[l].first);
        y[l] = w.col(pairs[l].second);
    }
    __m256 alpha = _mm256_setzero_ps();
    __m256 beta = _mm256_setzero_ps();
    __m256 gamma = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 4 <= w.m; i += 4) {
        __m256 x0 = two_halves(x[0] + i, x[4] + i), x1 = two_halves(x[1] + i, x[5] + i);
        __m256 x2 = two_halves(x[2] + i, x[6] + i), x3 = two_halves(x[3] + i, x[7] + i);
        __m256 y0 = two_halves(y[0] + i, y[4] + i), y1 = two_halves(y[1] + i, y[5] + i);
        __m256 y2 = two_halves(y[2] + i, y[6] + i), y3 = two_halves(y[3] + i, y[7] + i);
        transpose_halves(x0, x1, x2, x3);
        transpose_halves(y0, y1, y2, y3);
        for (const auto& [xr, yr] : {std::pair{x0, y0}, std::pair{x1, y1}, std::pair{x2, y2},
                                     std::pair{x3, y3}}) {
            alpha = _mm256_add_ps(alpha, _mm256_mul_ps(xr, xr));
            beta = _mm256_add_ps(beta, _mm256_mul_ps(yr, yr));
            gamma = _mm256_add_ps(gamma, _mm256_mul_ps(xr, yr));
        }
    }
    for (; i < w.m; ++i) {
        const __m256 xv = _mm256_setr_ps(x[0][i], x[1][i], x[2][i], x[3][i], x[4][i], x[5][i],
                                         x[6][i], x[7][i]);
        const __m256 yv = _mm256_setr_ps(y[0][i], y[1][i], y[2][i], y[3][i], y[4][i], y[5][i],
                                         y[6][i], y[7][i]);
        alpha = _mm256_add_ps(alpha, _mm256_mul_ps(xv, xv));
        beta = _mm256_add_ps(beta, _mm256_mul_ps(yv, yv));
        gamma = _mm256_add_ps(gamma, _mm256_mul_ps(xv, yv));
    }
    float a[8], b[8], g[8];
    _mm256_storeu_ps(a, alpha);
    _mm256_storeu_ps(b, beta);
    _mm256_storeu_ps(g, gamma);
    for (int l = 0; l < 8; ++l) {
        const Rotation r = rotation_from_sums(a[l], b[l], g[l]);
        if (r.rotate) {
            const Pair& pq = pairs[l];
            apply_rotation_avx(w.col(pq.first), w.col(pq.second), w.m, r.c, r.s);
            apply_rotation_avx(w.vcol(pq.first), w.vcol(pq.second), w.n, r.c, r.s);
        }
    }
}

// Read before main() may have run the CPU probe, hence the explicit init.
const bool kHaveAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
#endif

void rotate_four_pairs(Work& w, const Pair* pairs) {
    const FourColumns x = firsts(w, pairs), y = seconds(w, pairs);
    FourSums s;
    std::size_t i = 0;
    for (; i + 4 <= w.m; i += 4) {
        accumulate_rows(s, x, y, i);
    }
    for (; i < w.m; ++i) {
        accumulate_row(s, x, y, i);
    }
    apply_sums(w, pairs, s);
}

void rotate_chunk(Work& w, const Pair* pairs, std::size_t count) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (kHaveAvx) {
        for (; i + 8 <= count; i += 8) {
            rotate_eight_pairs_avx(w, pairs + i);
        }
    }
#endif
    for (; i + 8 <= count; i += 8) {
        rotate_eight_pairs(w, pairs + i);
    }
    if (i + 4 <= count) {
        rotate_four_pairs(w, pairs + i);
        i += 4;
    }
    for (; i < count; ++i) {
        rotate_pair(w, pairs[i]);
    }
}

// Blocks of eight pairs, the unit of both the sequential and the threaded paths.
constexpr std::size_t kBlock = 8;

// A stage touches the whole work matrix and V, far more than a core's L2 holds, so what
// a stage finds still cached is what the previous stage touched last. Consecutive stages
// of the schedule pair nearly the same columns at the same positions of the sorted list,
// so running every other stage back to front (a snake) starts each stage on the columns
// that are still in L2. The order of the pairs within a stage changes no bit: they share
// no column.
void rotate_stage(Work& w, const std::vector<Pair>& stage, bool backwards) {
    if (!backwards) {
        rotate_chunk(w, stage.data(), stage.size());
        return;
    }
    for (std::size_t b = (stage.size() + kBlock - 1) / kBlock; b-- > 0;) {
        const std::size_t begin = b * kBlock;
        rotate_chunk(w, stage.data() + begin, std::min(kBlock, stage.size() - begin));
    }
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Where waiting threads sleep once spinning has not paid off. A mutex and a condition
// variable rather than atomic wait: the predicate is checked under the mutex and ring()
// passes through it after the value changed, so no wake-up can be lost.
class Doorbell {
public:
    void ring() {
        { std::lock_guard<std::mutex> hold(mutex_); }
        cv_.notify_all();
    }
    template <class Pred>
    void sleep_until(Pred ready) {
        std::unique_lock<std::mutex> hold(mutex_);
        cv_.wait(hold, ready);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The workers of one compute call, started once for the whole call: starting threads for
// every stage costs more than a stage's work on small machines.
//
// There is no barrier between stages. A stage's pairs share no column, so all a pair
// needs is that the pairs before it that touched its two columns are done; every column
// carries a counter of the rotations finished on it, and a pair starts once both its
// columns' counters have reached the number of pairs that come before it on that column.
// A worker that is done with its part of a stage goes straight on to its pairs of the
// next stage whose columns are ready, instead of idling until the slowest block of the
// stage ends (with a barrier per stage, that idling was close to a tenth of the time on
// two cores). Each pair still sees exactly the column values it would see with stages run
// one after another, so no bit changes.
//
// Worker t (the calling thread is worker 0) always takes the t-th run of consecutive
// blocks of eight pairs. Consecutive stages put nearly the same columns at the same
// places of the sorted pair list, so a worker keeps almost all of its columns, and they
// stay in its own caches. Every worker goes through its blocks in global order, so the
// earliest unfinished pair always has its columns ready and the crew cannot deadlock.
// Blocks are not handed between workers: taking another's block would move its columns
// to the wrong cache for the stages after. A worker the scheduler has parked therefore
// holds the others up once they need its columns; they spin briefly, then sleep.
class ColumnCrew {
public:
    ColumnCrew(Work& w, const std::vector<std::vector<Pair>>& schedule, std::size_t sweeps,
               std::size_t threads)
        : work_(w),
          schedule_(schedule),
          sweeps_(sweeps),
          threads_(threads),
          per_sweep_(w.n - 1),
          columns_(w.n) {
        // For every pair of every stage: how many pairs before it, within one sweep, touch
        // its first and its second column. Each column meets the n - 1 others once a sweep.
        std::vector<std::uint64_t> seen(w.n, 0);
        before_.reserve(schedule.size());
        for (const auto& stage : schedule) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
            counts.reserve(stage.size());
            for (const Pair& pq : stage) {
                counts.emplace_back(seen[pq.first]++, seen[pq.second]++);
            }
            before_.push_back(std::move(counts));
        }
    }
    ColumnCrew(const ColumnCrew&) = delete;
    ColumnCrew& operator=(const ColumnCrew&) = delete;

    // Runs every sweep on `threads` workers and returns once all of them have ended.
    void run() {
        std::vector<std::thread> helpers;
        helpers.reserve(threads_ - 1);
        try {
            for (std::size_t t = 1; t < threads_; ++t) {
                helpers.emplace_back([this, t] { work(t); });
            }
        } catch (...) {
            // The started helpers wait for columns nobody will rotate; wake them to stop.
            abort_.store(true, std::memory_order_seq_cst);
            bell_.ring();
            for (auto& h : helpers) {
                h.join();
            }
            // A thread fails to start only for want of resources (its stack): memory ran out.
            throw std::bad_alloc();
        }
        work(0);
        for (auto& h : helpers) {
            h.join();
        }
    }

private:
    // One counter per column, each on its own cache line: the columns of neighbouring
    // indices often belong to different workers.
    struct alignas(64) Counter {
        std::atomic<std::uint64_t> done{0};
    };

    void work(std::size_t t) {
        bool backwards = false;  // alternates over all stages, as on the sequential path
        for (std::size_t sweep = 0; sweep < sweeps_; ++sweep) {
            const std::uint64_t base = sweep * per_sweep_;
            for (std::size_t h = 0; h < schedule_.size(); ++h) {
                const std::vector<Pair>& stage = schedule_[h];
                const std::size_t blocks = (stage.size() + kBlock - 1) / kBlock;
                const std::size_t per = (blocks + threads_ - 1) / threads_;
                const std::size_t first = std::min(blocks, t * per);
                const std::size_t length = std::min(per, blocks - first);
                for (std::size_t k = 0; k < length; ++k) {
                    const std::size_t block = first + (backwards ? length - 1 - k : k);
                    const std::size_t begin = block * kBlock;
                    const std::size_t count = std::min(kBlock, stage.size() - begin);
                    if (!wait_for_columns(h, begin, count, base)) {
                        return;  // aborted
                    }
                    rotate_chunk(work_, stage.data() + begin, count);
                    publish(h, begin, count, base);
                }
                backwards = !backwards;
            }
        }
    }

    bool columns_ready(std::size_t h, std::size_t begin, std::size_t count, std::uint64_t base) {
        const std::vector<Pair>& stage = schedule_[h];
        for (std::size_t i = begin; i < begin + count; ++i) {
            const auto& need = before_[h][i];
            if (columns_[stage[i].first].done.load(std::memory_order_acquire) < base + need.first ||
                columns_[stage[i].second].done.load(std::memory_order_acquire) <
                    base + need.second) {
                return false;
            }
        }
        return true;
    }

    // Spins briefly, as the other worker is usually a few pairs away, then sleeps so an
    // oversubscribed machine is not burnt. Returns false when the crew was aborted.
    bool wait_for_columns(std::size_t h, std::size_t begin, std::size_t count,
                          std::uint64_t base) {
        for (int i = 0; i < 4096; ++i) {
            if (columns_ready(h, begin, count, base)) {
                return true;
            }
            cpu_relax();
        }
        // Announce the sleeper before the last check: a worker that publishes after this
        // point sees the count (both sides order through seq_cst) and rings the bell.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        bool aborted = false;
        bell_.sleep_until([&] {
            aborted = abort_.load(std::memory_order_seq_cst);
            return aborted || columns_ready(h, begin, count, base);
        });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return !aborted;
    }

    void publish(std::size_t h, std::size_t begin, std::size_t count, std::uint64_t base) {
        const std::vector<Pair>& stage = schedule_[h];
        for (std::size_t i = begin; i < begin + count; ++i) {
            const auto& need = before_[h][i];
            columns_[stage[i].first].done.store(base + need.first + 1, std::memory_order_release);
            columns_[stage[i].second].done.store(base + need.second + 1, std::memory_order_release);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) != 0) {
            bell_.ring();
        }
    }

    Work& work_;
    const std::vector<std::vector<Pair>>& schedule_;
    std::size_t sweeps_;
    std::size_t threads_;
    std::uint64_t per_sweep_;  // rotations of one column in one sweep
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> before_;
    std::vector<Counter> columns_;
    alignas(64) std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<bool> abort_{false};
    Doorbell bell_;
};

}  // namespace

std::vector<std::vector<Pair>> jacobi_pair_schedule(std::size_t n) {
    std::vector<std::vector<Pair>> stages;
    if (n <= 1) {
        return stages;
    }
    if (n == SIZE_MAX) {
        throw std::length_error("JacobiSvd: too many columns");
    }
    const std::size_t big_n = n + (n % 2);
    const std::size_t d = big_n - 1;
    stages.reserve(d);
    for (std::size_t h = 0; h < d; ++h) {
        std::vector<Pair> stage;
        stage.reserve(big_n / 2);
        const auto add = [&](std::size_t a, std::size_t b) {
            if (a == n || b == n) {
                return;  // the phantom column of an odd n
            }
            stage.emplace_back(std::min(a, b), std::max(a, b));
        };
        add(d, h);
        for (std::size_t j = 1; j < big_n / 2; ++j) {
            add((h + j) % d, (h + d - (j % d)) % d);
        }
        std::sort(stage.begin(), stage.end());
        stages.push_back(std::move(stage));
    }
    return stages;
}

SvdResult JacobiSvd::compute(const Matrix& a, std::size_t rank, std::size_t sweeps) {
    // The CPUs the process may run on: pinned to two cores, eight threads only take turns.
    return compute_with_threads(a, rank, sweeps, platform::available_parallelism());
}

SvdResult JacobiSvd::compute_with_threads(const Matrix& a, std::size_t rank, std::size_t sweeps,
                                          std::size_t threads) {
    if (a.empty()) {
        fail("JacobiSvd: A must have at least one row");
    }
    const std::size_t m = a.size();
    const std::size_t n = a[0].size();
    if (n == 0) {
        fail("JacobiSvd: A must have at least one column");
    }
    if (m < n) {
        fail(fmt::format("JacobiSvd: requires m >= n; got m={} n={}", m, n));
    }
    for (std::size_t i = 0; i < m; ++i) {
        if (a[i].size() != n) {
            fail(fmt::format("JacobiSvd: A is not rectangular: row 0 has {} cols but row {} has {}",
                             n, i, a[i].size()));
        }
    }
    const std::size_t k = std::min(n, std::max<std::size_t>(rank, 1));

    Work w;
    w.m = m;
    w.n = n;
    w.a.resize(checked_mul(m, n));
    w.v.assign(checked_mul(n, n), 0.0f);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            w.a[j * m + i] = a[i][j];
        }
    }
    for (std::size_t j = 0; j < n; ++j) {
        w.v[j * n + j] = 1.0f;
    }

    const auto schedule = jacobi_pair_schedule(n);
    // More workers than a stage has blocks of pairs would only idle.
    std::size_t largest_stage = 0;
    for (const auto& stage : schedule) {
        largest_stage = std::max(largest_stage, stage.size());
    }
    const std::size_t blocks = (largest_stage + kBlock - 1) / kBlock;
    threads = std::min(threads, blocks);
    if (threads < 2 || sweeps == 0) {
        // Direction alternates over the whole run of stages, across sweep boundaries too.
        bool backwards = false;
        for (std::size_t sweep = 0; sweep < sweeps; ++sweep) {
            for (const auto& stage : schedule) {
                rotate_stage(w, stage, backwards);
                backwards = !backwards;
            }
        }
    } else {
        ColumnCrew crew(w, schedule, sweeps, threads);
        crew.run();
    }

    std::vector<float> sigma(n);
    for (std::size_t j = 0; j < n; ++j) {
        const float* col = w.col(j);
        float sum = 0.0f;
        for (std::size_t i = 0; i < m; ++i) {
            sum = sum + col[i] * col[i];
        }
        sigma[j] = std::sqrt(sum);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t j = 0; j < n; ++j) {
        order[j] = j;
    }
    // Descending; a NaN counts as smaller than every number, so the order stays strict
    // and weak and the stable sort keeps equal values in column order.
    std::stable_sort(order.begin(), order.end(), [&sigma](std::size_t x, std::size_t y) {
        const float a = sigma[x];
        const float b = sigma[y];
        if (std::isnan(a)) {
            return false;
        }
        if (std::isnan(b)) {
            return true;
        }
        return a > b;
    });

    SvdResult result;
    result.rank = k;
    result.s.resize(k);
    result.u.assign(m, std::vector<float>(k, 0.0f));
    result.vt.assign(k, std::vector<float>(n, 0.0f));
    std::vector<float> x(m);
    for (std::size_t l = 0; l < k; ++l) {
        const std::size_t e = order[l];
        const float se = sigma[e];
        result.s[l] = se;
        const float* col = w.col(e);
        for (std::size_t i = 0; i < m; ++i) {
            x[i] = se >= kEps ? col[i] / se : col[i];
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < m; ++i) {
            if (std::fabs(x[i]) > std::fabs(x[best])) {
                best = i;
            }
        }
        const float f = x[best] < 0.0f ? -1.0f : 1.0f;
        for (std::size_t i = 0; i < m; ++i) {
            result.u[i][l] = x[i] * f;
        }
        const float* vc = w.vcol(e);
        for (std::size_t j = 0; j < n; ++j) {
            result.vt[l][j] = vc[j] * f;
        }
    }
    return result;
}

}  // namespace dadirivor_er
