#pragma once
// What a thread may say about itself, where each OS has its own call. Both are hints: a failure changes nothing
// but how the thread shows in a debugger or how much time it gets.

#include <string>

namespace kestrova {

// Names the calling thread (debuggers, sanitizer reports). Linux keeps the first 15 bytes.
void nameThisThread(const std::string& name);

// Lets every other thread of the program go first: background work such as colour sampling.
void lowerThisThreadPriority();

}  // namespace kestrova
