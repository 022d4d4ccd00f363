// One key press reported once when it comes both as a telephone event and as tones, and
// no key press of fast dialling swallowed. Each case is a script of arrivals; a failure
// prints the script and what was reported.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "media/dtmfduplicates.h"

namespace quorel {
namespace {

struct TArrival {
    char Digit;
    TDtmfWay Way;
    uint32_t Tick;
};

constexpr TDtmfWay E = TDtmfWay::Event;
constexpr TDtmfWay T = TDtmfWay::Tone;

std::string Script(const std::vector<TArrival>& Arrivals)
{
    std::ostringstream out;
    for (const TArrival& a : Arrivals)
        out << " " << a.Digit << (a.Way == E ? "(event)" : "(tone)") << "@" << a.Tick;
    return out.str();
}

TEST(DtmfDuplicates, ScriptsOfArrivals)
{
    // Ticks near the top of the range show that wrapping around does no harm.
    constexpr uint32_t kWrap = 0xFFFFFFFFu - 120;
    const struct {
        const char* Name;
        std::vector<TArrival> Arrivals;
        std::string Reported;
    } cases[] = {
        {"event then its tones", {{'5', E, 1000}, {'5', T, 1045}}, "5"},
        {"tones then the event", {{'5', T, 1000}, {'5', E, 1030}}, "5"},
        {"the other way just inside the window", {{'5', E, 1000}, {'5', T, 1249}}, "5"},
        {"the other way at the window's end is a new press", {{'5', E, 1000}, {'5', T, 1250}}, "55"},
        {"the same way twice is two presses", {{'5', E, 1000}, {'5', E, 1100}}, "55"},
        {"tones only, fast", {{'5', T, 1000}, {'5', T, 1100}, {'5', T, 1200}}, "555"},
        {"another key the other way", {{'5', E, 1000}, {'6', T, 1040}}, "56"},
        {"both ways at ten a second",
         {{'1', E, 0}, {'1', T, 45}, {'2', E, 100}, {'2', T, 145}, {'3', E, 200}, {'3', T, 245}},
         "123"},
        {"the same key at ten a second both ways",
         {{'5', E, 0}, {'5', T, 45}, {'5', E, 100}, {'5', T, 145}, {'5', E, 200}, {'5', T, 245}},
         "555"},
        {"tones lag behind the next event",
         {{'1', E, 0}, {'2', E, 100}, {'1', T, 140}, {'3', E, 200}, {'2', T, 240}, {'3', T, 340}},
         "123"},
        {"the same key, tones lagging a whole press", {{'7', E, 0}, {'7', E, 100}, {'7', T, 140}, {'7', T, 240}}, "77"},
        {"events lost: tones alone", {{'1', T, 0}, {'2', T, 100}, {'3', T, 200}}, "123"},
        {"across the wrap of the tick", {{'9', E, kWrap}, {'9', T, kWrap + 200}, {'9', T, kWrap + 300}}, "99"},
    };
    for (const auto& c : cases) {
        TDtmfDuplicates duplicates;
        std::string reported;
        for (const TArrival& a : c.Arrivals)
            if (duplicates.IsNew(a.Digit, a.Way, a.Tick))
                reported += a.Digit;
        EXPECT_EQ(reported, c.Reported) << c.Name << ":" << Script(c.Arrivals);
    }
}

TEST(DtmfDuplicates, AFloodOfEventsDoesNotHideTheNextKeyPress)
{
    // Events by the hundred within the window keep only the newest few pending; the
    // tones of the last event still pair with it, and later keys are new.
    TDtmfDuplicates duplicates;
    for (uint32_t i = 0; i < 500; ++i)
        EXPECT_TRUE(duplicates.IsNew(static_cast<char>('0' + i % 10), E, 1000 + i / 10));
    EXPECT_FALSE(duplicates.IsNew('9', T, 1060));
    EXPECT_TRUE(duplicates.IsNew('#', T, 1070));
    EXPECT_TRUE(duplicates.IsNew('#', T, 1400));
}

}  // namespace
}  // namespace quorel
