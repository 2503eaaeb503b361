#include "ov/core/sys/named_mutex.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ov_core::sys {

void stop_on_poisoned_lock(std::string_view name) {
    std::string message(name);
    message += " poisoned\n";
    std::fputs(message.c_str(), stderr);
    // Other threads keep running: leave without static destructors, which
    // could pull objects from under them. Buffered output is still flushed.
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace ov_core::sys
