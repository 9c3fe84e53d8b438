#pragma once
// Everything a user of the storage kit's shared vocabulary needs.
#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/observer.hpp"
#include "DovizidirizOdi/predicate.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/sqlite_codec.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "DovizidirizOdi/value.hpp"
