#include "platform/memory.hpp"

#include <malloc.h>

namespace platform {

void return_free_heap() { (void)malloc_trim(0); }

}  // namespace platform
