// Everything a host program needs from the library in one include: the
// session and start-up (tessel.h), the listener interfaces, every record,
// the result codes, the log levels and the
// statistics.
//
//   #include <tessel/tessel_all.h>
//   // link: tessel::tessel (CMake) or `pkg-config --libs tessel`
#pragma once

#include "tessel/alert_records.h"
#include "tessel/errors.h"
#include "tessel/feed_records.h"
#include "tessel/history_records.h"
#include "tessel/listeners.h"
#include "tessel/logon_records.h"
#include "tessel/message_history_records.h"
#include "tessel/order_records.h"
#include "tessel/portfolio_records.h"
#include "tessel/security_records.h"
#include "tessel/statistics.h"
#include "tessel/tessel.h"
#include "tessel/types.h"
