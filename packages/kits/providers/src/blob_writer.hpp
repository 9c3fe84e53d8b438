#pragma once
// Blobs written entry by entry and handed on in pieces: a provider's counts reach hundreds of
// megabytes, so they go to the store a piece at a time, straight from the provider's state.
#include <cstdint>
#include <functional>

#include "CorpusKit/embedding.hpp"
#include "CorpusProviders/basis_codec.hpp"

namespace corpus_providers::detail {

// Called by a body after each entry of a map; false stops the writing (the sink refused).
using EntryDone = std::function<bool()>;
// Appends a blob's fields to the writer in order; false when an entry_done call stopped it.
using BlobBody = std::function<bool(BasisWriter&, const EntryDone&)>;

// The blob of exactly `size` bytes that `body` writes, in pieces of about
// corpus_kit::BlobPieces::kPieceBytes (the entry that fills a piece may run past it). The body
// must stay valid, and what it reads unchanged, while the pieces are written.
corpus_kit::BlobPieces pieces_of_body(std::uint64_t size, BlobBody body);

// The same bytes whole, in a buffer of exactly `size` bytes: never regrown beside itself.
Blob whole_of_body(std::uint64_t size, const BlobBody& body);

}  // namespace corpus_providers::detail
