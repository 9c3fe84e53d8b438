/*
 * Renders a fingerprint as one line of text, its four blocks in order as numbers.
 */
#include "DezaradudIrodo/fingerprint.hpp"

#include <fmt/format.h>

namespace dezaradud_irodo {

std::string Fingerprint256::debug_text() const {
    return fmt::format("Fingerprint256 {{ block0: {}, block1: {}, block2: {}, block3: {} }}", block0,
                       block1, block2, block3);
}

}  // namespace dezaradud_irodo
