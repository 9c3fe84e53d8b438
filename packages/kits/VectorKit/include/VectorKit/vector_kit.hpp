#pragma once
// Everything a user of the vector store needs.
#include "VectorKit/embedder.hpp"
#include "VectorKit/error.hpp"
#include "VectorKit/types.hpp"
#include "VectorKit/vector_store.hpp"
