#include "RurerivezOvidov/sha256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace rurerivez_ovidov::sha256 {

namespace {

struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

[[noreturn]] void fail() {
    // Only an out-of-memory or a broken OpenSSL gets here; nothing can be hashed then.
    throw std::runtime_error("sha256: OpenSSL digest failed");
}

// Fetching the algorithm by name costs more than hashing a short message, and every audit
// event hashes one: fetch once per process and keep one context per thread.
const EVP_MD* sha256_md() {
    static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) {
        fail();
    }
    return md.get();
}

EVP_MD_CTX* thread_ctx() {
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) {
        fail();
    }
    return ctx.get();
}

}  // namespace

Digest digest(std::span<const std::uint8_t> bytes) {
    EVP_MD_CTX* ctx = thread_ctx();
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
