// Real-time scheduling for the threads that move packets and sound.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace quorel {

// Moves the calling thread to real-time scheduling, StepsAboveLowest above the lowest
// real-time priority. Best effort: it needs a privilege most desktop sessions lack, and
// without it the thread keeps its normal priority.
inline void RaiseThreadPriority(int StepsAboveLowest)
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + StepsAboveLowest;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace quorel
