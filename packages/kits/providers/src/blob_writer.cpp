/*
 * Runs a body against a BasisWriter, either handing the buffer to a sink each time an entry fills
 * it to kPieceBytes, or collecting the whole blob.
 */
#include "blob_writer.hpp"

#include <memory>

namespace corpus_providers::detail {

corpus_kit::BlobPieces pieces_of_body(std::uint64_t size, BlobBody body) {
  corpus_kit::BlobPieces out;
  out.size = size;
  out.write = [body = std::move(body)](const corpus_kit::BlobPieceSink& sink) {
    constexpr std::size_t kPiece = corpus_kit::BlobPieces::kPieceBytes;
    BasisWriter w(2 * kPiece);
    const bool whole = body(w, [&] {
      if (w.size() < kPiece) return true;
      if (!sink(w.bytes())) return false;
      w.clear();
      return true;
    });
    // After a refusal nothing more is sent; otherwise the last, shorter piece goes out here.
    if (whole && w.size() != 0) (void)sink(w.bytes());
  };
  return out;
}

Blob whole_of_body(std::uint64_t size, const BlobBody& body) {
  BasisWriter w(static_cast<std::size_t>(size));
  (void)body(w, [] { return true; });
  return w.take();
}

}  // namespace corpus_providers::detail
