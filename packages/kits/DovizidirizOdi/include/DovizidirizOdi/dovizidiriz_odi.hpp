#pragma once
// Everything a user of the storage kit's shared vocabulary needs.
#include "DovizidirizOdi/caching_row_store.hpp"
#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/predicate.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "DovizidirizOdi/value.hpp"
