#pragma once
// The whole public surface of the job queue.
#include "QueueKit/error.hpp"
#include "QueueKit/lease.hpp"
#include "QueueKit/metrics.hpp"
#include "QueueKit/queue.hpp"
