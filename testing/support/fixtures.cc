// Shared test fixtures live in headers; this unit gives the library a body.
#include "testing/recording_logger.h"
#include "testing/waiter.h"
