// Failures for want of disk space, wherever the hub meets them: each one is
// told to the disk watch, which then looks at the free space at once instead
// of at its next turn.
#pragma once

#include <functional>
#include <string>

namespace zorvin {

// What a failed write says when the file system has no room left.
inline constexpr const char* NO_SPACE_TEXT = "No space left on device";

// Tells the listener, on the calling thread; nothing when there is none.
void noteNoSpace();

// True when the text names a want of space; tells the listener then.
bool noteIfNoSpace(const std::string& failure);

// The one listener (the disk watch); it must return at once. Empty: none.
void listenForNoSpace(std::function<void()> listener);

}  // namespace zorvin
