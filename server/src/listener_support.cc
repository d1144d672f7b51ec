/*
 * Defines the per-thread depth counter behind ListenerScope.
 */
#include "listener_support.h"

namespace quarnet4 {

// Each thread counts its own nested callbacks; zero means Active() is false.
thread_local int ListenerScope::depth_ = 0;

}  // namespace quarnet4
