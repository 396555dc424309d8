// A Mach-O image as dyld has it in memory, read from its load commands. The
// reading uses no system header, so it is checked on every build machine with
// images laid out by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/helper/bugsnag/modules.h"

namespace kivo::bugsnag {

// The image whose mach_header_64 lies at header, moved by slide from the
// addresses it was linked at, named path. Its range is its __TEXT segment
// alone: the code lies there, and the images of the shared system library
// cache keep their other segments in regions shared with the rest of the
// cache, so ranges over all segments overlap and would name the wrong image.
// Its UUID (LC_UUID) comes as dwarfdump and Bugsnag write it, upper case with
// dashes. nullopt for anything but a 64-bit image with a __TEXT segment.
std::optional<LoadedModule> MachOImage(const std::string& path, const unsigned char* header, uintptr_t slide);

// The 16 bytes of a UUID as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::string UuidText(const unsigned char* bytes);

}  // namespace kivo::bugsnag
