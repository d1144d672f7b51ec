// Shared test fixtures live in headers; this unit gives the library a body.
#include "testing/support/recording_logger.h"
#include "testing/support/waiter.h"
