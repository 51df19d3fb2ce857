#pragma once
// What the built-in demo DAW's window shows, as the reader would read it.

#include "reader/project.h"
#include "sim/demo_daw.h"

namespace kestrova {

Project projectShown(const DemoDAW::Song& song);

}  // namespace kestrova
