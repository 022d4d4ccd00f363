// The classes of a response's status code, read from what the parser leaves in Res: up to
// three characters of the status line, whatever they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/statuscodes.h"

namespace quorel {
namespace {

TEST(StatusCodes, ClassesOfWellFormedAndOddStatuses)
{
    struct TRow {
        const char* Kind;
        std::vector<std::string> Codes;
        bool FinalRefusal;
        bool NeitherProvisionalNorSuccess;
    };
    const TRow rows[] = {
        {"provisional or success", {"100", "180", "200", "299", "000", "2"}, false, false},
        {"final refusal", {"300", "401", "487", "500", "699"}, true, true},
        {"beyond the classes RFC 3261 defines", {"700", "999"}, false, true},
        {"a request, or a status cut short", {"", "4", "40"}, false, true},
        {"unreadable", {"4a1", "abc", "+40", "-40", " 40", "\37700"}, false, true},
    };
    for (const TRow& row : rows)
        for (const std::string& res : row.Codes) {
            SCOPED_TRACE(std::string(row.Kind) + ": \"" + res + "\"");
            EXPECT_EQ(IsFinalRefusal(res), row.FinalRefusal);
            EXPECT_EQ(IsNeitherProvisionalNorSuccess(res), row.NeitherProvisionalNorSuccess);
        }
}

}  // namespace
}  // namespace quorel
