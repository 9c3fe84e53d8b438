#include "CorpusKit/text.hpp"
#include "chunker.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/casemap.h>

#include <array>
#include <memory>
#include <new>
#include <stdexcept>

#include "VavadevLib/segmenter.hpp"
#include "platform/utf8.hpp"

namespace corpus_kit {

// The namespace of chunk ids.
const uuid::Uuid kChunkIdNamespace{uuid::Uuid::Bytes{0xd6, 0xf3, 0xa1, 0xb2, 0x7c, 0x84, 0x4e, 0x5f, 0x9a, 0x0b,
                                                     0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61}};

namespace {

inline bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Appends the tokens of an already lower-cased UTF-8 text to `out`, `cur` carrying the
// token in progress.
void split_lowered(std::string_view s, std::string& cur, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (ascii_alnum(b)) {
        cur.push_back(static_cast<char>(b));
      } else if (!cur.empty()) {
        out.emplace_back(cur);
        cur.clear();
      }
      ++i;
      continue;
    }
    const auto d = platform::utf8::decode_one(s, i);
    if (d.valid && d.cp >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(d.cp))) {
      cur.append(s.data() + i, d.len);
    } else if (!cur.empty()) {
      out.emplace_back(cur);
      cur.clear();
    }
    i += d.len;
  }
}

// The Unicode default full lower-case mapping of `text` into `out`. The only context rule
// of the default mapping (Final_Sigma) never looks across white space, so mapping each
// white-space-delimited piece on its own gives the same result as the whole text. The root
// locale's mapping needs no service object: nothing is kept per thread (the embedding pools'
// threads are new for each call, and a per-thread object with a destructor is one glibc cannot
// always register when memory is short).
void lower_full(std::string_view text, std::string& out) {
  if (out.size() < text.size() * 3 + 16) out.resize(text.size() * 3 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = icu::CaseMap::utf8ToLower("", 0, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                                static_cast<int32_t>(out.size()), nullptr, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n) + 16);
      continue;
    }
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw std::runtime_error("ICU lower-case mapping failed");
    out.resize(static_cast<std::size_t>(n));
    return;
  }
  throw std::runtime_error("ICU lower-case mapping failed");
}

inline bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset where the last `keep` characters of `s` begin.
std::size_t tail_offset(std::string_view s, std::size_t keep) {
  std::size_t i = s.size();
  while (keep > 0 && i > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --keep;
  }
  return i;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size() / 6 + 1);
  std::string cur;
  std::string lowered;
  std::size_t i = 0;
  while (i < text.size()) {
    // One white-space-delimited piece: ASCII pieces are lower-cased byte by byte, others
    // through the full Unicode mapping.
    std::size_t j = i;
    bool ascii = true;
    while (j < text.size() && !is_space(static_cast<unsigned char>(text[j]))) {
      ascii = ascii && static_cast<unsigned char>(text[j]) < 0x80;
      ++j;
    }
    if (ascii) {
      for (std::size_t k = i; k < j; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (ascii_alnum(c)) {
          cur.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else if (!cur.empty()) {
          out.emplace_back(cur);
          cur.clear();
        }
      }
    } else {
      lower_full(text.substr(i, j - i), lowered);
      split_lowered(lowered, cur, out);
    }
    if (!cur.empty()) {
      out.emplace_back(cur);
      cur.clear();
    }
    i = j;
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
  }
  return out;
}

uuid::Uuid chunk_id(std::string_view source_id, std::uint64_t start_offset, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  const std::string offset = std::to_string(start_offset);
  const char sep = 0x1F;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kChunkIdNamespace.bytes().data(), 16) != 1 ||
      EVP_DigestUpdate(ctx.get(), source_id.data(), source_id.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &sep, 1) != 1 || EVP_DigestUpdate(ctx.get(), offset.data(), offset.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &sep, 1) != 1 || EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md.data(), &md_len) != 1) {
    throw std::runtime_error("SHA-1 unavailable for chunk ids");
  }
  uuid::Uuid::Bytes b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = md[i];
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid::Uuid(b);
}

std::vector<ChunkRow> chunk_text(std::string_view text, std::string_view source_id, const ChunkerConfig& config,
                                 HLC& clock, std::int64_t now) {
  std::vector<ChunkRow> out;
  std::vector<std::string> segments;
  if (config.split_sentences) {
    segments = segmenter::segment(text);
  } else if (!text.empty()) {
    segments.emplace_back(text);
  }
  std::string buffer;
  std::uint64_t buffer_chars = 0;
  std::uint64_t start = 0;
  std::uint64_t position = 0;

  auto cut = [&]() {
    if (now > clock.physical_time) {
      clock.physical_time = now;
      clock.logical_count = 0;
    } else {
      // The count is an unsigned 32-bit counter that wraps.
      clock.logical_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(clock.logical_count) + 1u);
    }
    ChunkRow row;
    row.source_id = std::string(source_id);
    row.id = chunk_id(source_id, start, buffer);
    row.start_offset = start;
    row.length = buffer_chars;
    row.hlc = clock;
    row.text = buffer;
    out.push_back(std::move(row));
  };
  auto flush = [&]() {
    if (buffer.empty()) return;
    cut();
    const std::uint64_t keep = std::min(buffer_chars, config.overlap_chars);
    buffer.erase(0, tail_offset(buffer, keep));
    start += buffer_chars - keep;
    buffer_chars = keep;
  };

  for (const auto& seg : segments) {
    const std::uint64_t h = char_count(seg);
    if (!buffer.empty() && buffer_chars + h > config.max_chars) flush();
    if (buffer.empty()) start = position;
    buffer += seg;
    buffer_chars += h;
    if (buffer_chars >= config.max_chars) flush();
    position += h;
  }
  if (!buffer.empty()) cut();
  return out;
}

std::vector<ChunkRow> chunk_job(std::string_view text, std::string_view source_id, std::int64_t captured_ms) {
  HLC clock{0, 0, 1};
  return chunk_text(text, source_id, ChunkerConfig{}, clock, captured_ms);
}

}  // namespace corpus_kit
