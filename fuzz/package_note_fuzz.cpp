// Any bytes, as the text of a package note and as an executable image: the
// note's reader reads only within the image, and neither it nor the JSON
// reader (a nesting depth of its own, escapes, the end of the text) reads
// outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "format/elf_image.h"
#include "format/package_note.h"
#include "checked_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    PackageNote parsed;
    parse_package_note(bytes, parsed);
    const ReadAt read = checked_reader(bytes);
    const uint64_t image_end = elf_image_end(read, bytes.size());
    PackageNote note;
    if (image_end != 0)
        read_package_note(read, image_end, note);
    return 0;
}
