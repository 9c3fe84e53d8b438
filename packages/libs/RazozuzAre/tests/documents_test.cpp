#include <gtest/gtest.h>
#include "RazozuzAre/documents.hpp"
