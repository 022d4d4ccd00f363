// Files that are written whole or not at all: the new text goes to a temporary file of its
// own beside the target, readable only by the user from its creation, is flushed to the disk
// and then renamed into place. A reader, or another process writing the same
// file at the same moment, sees the old text or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

namespace quorel {

// Replaces FileName with Text, making its folder when it is missing. Throws
// std::runtime_error naming the file and the reason; FileName is then as it was.
void ReplaceWholeFile(const std::string& FileName, std::string_view Text);

}  // namespace quorel
