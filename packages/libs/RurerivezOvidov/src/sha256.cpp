#include "RurerivezOvidov/sha256.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

namespace rurerivez_ovidov::sha256 {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

[[noreturn]] void fail() {
    // Only an out-of-memory or a broken OpenSSL gets here; nothing can be hashed then.
    throw std::runtime_error("sha256: OpenSSL digest failed");
}

// Fetching the algorithm by name costs more than hashing a short message, and every audit
// event hashes one: fetched once per process and kept. A fetch that fails (memory short) is
// tried again by the next digest instead of failing every later one.
const EVP_MD* sha256_md() {
    static std::atomic<EVP_MD*> kept{nullptr};
    if (EVP_MD* md = kept.load(std::memory_order_acquire)) {
        return md;
    }
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) {
        fail();
    }
    EVP_MD* first = nullptr;
    if (!kept.compare_exchange_strong(first, md, std::memory_order_acq_rel)) {
        EVP_MD_free(md);
        return first;
    }
    return md;
}

// A context per digest, not per thread: a thread_local with a destructor is registered with
// glibc at a thread's first use, and glibc ends the process when that registration cannot
// allocate, so a thread first hashing while memory is short would end it.
std::unique_ptr<EVP_MD_CTX, MdCtxFree> new_ctx() {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    return ctx;
}

}  // namespace

Digest digest(std::span<const std::uint8_t> bytes) {
    const auto owned = new_ctx();
    EVP_MD_CTX* ctx = owned.get();
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
        fail();
    }
    return out;
}

Digest digest(std::string_view bytes) {
    return digest(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace rurerivez_ovidov::sha256
