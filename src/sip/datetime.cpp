// Local clock as a date-time.
#include "sip/datetime.h"

#include <chrono>
#include <ctime>

namespace quorel {

TDateTime NowDateTime()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // Days from 1899-12-30 to 1970-01-01 are 25569; shift by the local offset.
    const double unixSeconds = duration<double>(now.time_since_epoch()).count() + double(local.tm_gmtoff);
    return 25569.0 + unixSeconds / kSecondsPerDay;
}

}  // namespace quorel
