// The one exception type of the whole project, below every layer. Its message is the fixed
// English text that users, logs and callers see ("bind failed", "Already active", ...).
#pragma once

#include <stdexcept>
#include <string>

namespace quorel {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorel
