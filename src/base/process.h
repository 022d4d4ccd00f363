// What the C library tells the process, in forms that are safe on any thread: the text of
// an error number and the value of an environment variable.
#pragma once

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quorel {

namespace detail {

// strerror_r comes in two shapes: the GNU one returns the text (not always in the buffer),
// the POSIX one fills the buffer and returns 0 on success.
inline const char* ErrorTextFrom(const char* Text, const char*)
{
    return Text;
}
inline const char* ErrorTextFrom(int Status, const char* Buffer)
{
    return Status == 0 ? Buffer : "Unknown error";
}

}  // namespace detail

// The system's text for an errno value; unlike strerror, it shares no buffer between threads.
inline std::string ErrnoText(int Code)
{
    char buffer[256] = {};
    return detail::ErrorTextFrom(strerror_r(Code, buffer, sizeof buffer), buffer);
}

// An environment variable, or nothing when it is not set. The programs never change their
// environment once started, so reading it from any thread races with nothing.
inline std::optional<std::string> EnvironmentVariable(const char* Name)
{
    const char* value = std::getenv(Name);  // NOLINT(concurrency-mt-unsafe): see above
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// The same, empty when it is not set.
inline std::string EnvironmentValue(const char* Name)
{
    return EnvironmentVariable(Name).value_or("");
}

}  // namespace quorel
