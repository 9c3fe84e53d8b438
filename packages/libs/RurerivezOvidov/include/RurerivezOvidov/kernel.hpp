#pragma once
// The 256-bit signature kernel: bit operations over signatures and sign-plane projections
// behind one interface, so a faster backend could replace the portable one unseen by
// callers. Only the portable ScalarKernel exists.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <DezaradudIrodo/hyperplane.hpp>
#include <DezaradudIrodo/simhash.hpp>

namespace rurerivez_ovidov {

// Bit b is bit b % 64 of word b / 64.
using Signature = std::array<std::uint64_t, 4>;
using BitHistogram = dezaradud_irodo::BitHistogram;
using HyperplaneBlock = dezaradud_irodo::HyperplaneBlock;

// 256 sign planes of `dim` components, plane-major: the bit of plane i and component j is
// bit k % 64 of word k / 64 with k = i * dim + j; set means +1, clear means -1.
struct FloatSimHashPlanes {
    std::vector<std::uint64_t> bits;
    std::size_t dim = 0;
};

// (candidate index, Hamming distance)
using TopKEntry = std::pair<std::uint64_t, std::uint32_t>;

// The backend interface, slots in their fixed order. Batch operations write output i for
// input i and leave any further output elements untouched; an output shorter than its
// input is a programming error (std::logic_error), never an access past its end.
class Kernel {
public:
    virtual ~Kernel() = default;
    [[nodiscard]] virtual std::uint32_t backend_id() const = 0;
    [[nodiscard]] virtual std::uint32_t popcount(std::uint64_t word) const = 0;
    [[nodiscard]] virtual std::uint32_t hamming(const Signature& a, const Signature& b) const = 0;
    [[nodiscard]] virtual Signature or_fold(std::span<const Signature> sigs) const = 0;
    [[nodiscard]] virtual std::vector<TopKEntry> top_k_hamming(const Signature& query,
                                                               std::span<const Signature> candidates,
                                                               std::size_t k) const = 0;
    [[nodiscard]] virtual std::uint64_t simhash_project(std::span<const std::uint64_t> input,
                                                        const HyperplaneBlock& block) const = 0;
    virtual void batch_hamming(const Signature& query, std::span<const Signature> candidates,
                               std::span<std::uint32_t> out) const = 0;
    virtual void batch_simhash_project(std::span<const std::vector<std::uint64_t>> inputs,
                                       const HyperplaneBlock& block,
                                       std::span<std::uint64_t> out) const = 0;
    virtual void batch_or_fold(std::span<const std::vector<Signature>> lists,
                               std::span<Signature> out) const = 0;
    [[nodiscard]] virtual BitHistogram bit_histogram(std::span<const Signature> sigs) const = 0;
    virtual void batch_bit_histogram(std::span<const std::vector<Signature>> lists,
                                     std::span<BitHistogram> out) const = 0;
    // Panics (std::logic_error) "FloatSimHashPlanes::dim ({}) must equal vector.len() ({})"
    // and "FloatSimHashPlanes::sign_bits too short: need {} words, got {}".
    [[nodiscard]] virtual Signature float_simhash_sign_bits(std::span<const float> v,
                                                            const FloatSimHashPlanes& planes) const = 0;
};

// The portable backend; stateless, so one shared instance serves every thread.
class ScalarKernel final : public Kernel {
public:
    [[nodiscard]] std::uint32_t backend_id() const override { return 0; }
    [[nodiscard]] std::uint32_t popcount(std::uint64_t word) const override;
    [[nodiscard]] std::uint32_t hamming(const Signature& a, const Signature& b) const override;
    [[nodiscard]] Signature or_fold(std::span<const Signature> sigs) const override;
    [[nodiscard]] std::vector<TopKEntry> top_k_hamming(const Signature& query,
                                                       std::span<const Signature> candidates,
                                                       std::size_t k) const override;
    [[nodiscard]] std::uint64_t simhash_project(std::span<const std::uint64_t> input,
                                                const HyperplaneBlock& block) const override;
    void batch_hamming(const Signature& query, std::span<const Signature> candidates,
                       std::span<std::uint32_t> out) const override;
    void batch_simhash_project(std::span<const std::vector<std::uint64_t>> inputs,
                               const HyperplaneBlock& block,
                               std::span<std::uint64_t> out) const override;
    void batch_or_fold(std::span<const std::vector<Signature>> lists,
                       std::span<Signature> out) const override;
    [[nodiscard]] BitHistogram bit_histogram(std::span<const Signature> sigs) const override;
    void batch_bit_histogram(std::span<const std::vector<Signature>> lists,
                             std::span<BitHistogram> out) const override;
    [[nodiscard]] Signature float_simhash_sign_bits(std::span<const float> v,
                                                    const FloatSimHashPlanes& planes) const override;
};

// Picks the backend; when telemetry is enabled it first emits
// "substrate.kernel.backend_selected" (value 1, tags backend and arch).
[[nodiscard]] const Kernel& select_kernel_backend();

// The process-wide kernel, selected once on first use.
[[nodiscard]] const Kernel& process_kernel();

}  // namespace rurerivez_ovidov
