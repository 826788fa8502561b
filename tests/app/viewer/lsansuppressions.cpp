// LeakSanitizer settings compiled into the soak, which is the leak check of
// the whole viewer; they only matter in AddressSanitizer builds.
//
// Two kinds of block are left at exit that are not this program's: a
// buffer allocated inside libdbus (1,032 bytes, reached from Qt), and two
// blocks of 48 bytes (with 56 more each hanging from them) allocated inside
// the Mesa driver. Their stacks end at that first frame (neither library
// keeps frame pointers), and the driver is unloaded before the check, which
// left its frames unnamed: keepGlDriverLoaded() keeps it mapped, so that
// they name it. Only those two libraries are named: a block this program
// leaks is still reported.
#include "lsansuppressions.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so.3\n"
           "leak:swrast_dri.so\n";
}

void keepGlDriverLoaded()
{
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &drivers);
    // Opened again with RTLD_NODELETE (never closed): the closing of the
    // display then leaves the driver mapped until the process ends.
    for (const std::string& path : drivers)
        dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
