// Nothing thrown inside the library may cross into its C callers: an
// allocation failure (or anything else thrown) sets the error record and
// the function returns its failure value.
#pragma once

#include <new>

#include "internal/raise.h"

namespace kest::core {

template <typename R, typename Body>
R CBoundary(const char *function, R failure, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        XLIBCErrSetEx(ERR_OUT_OF_MEMORY, function, 0);
    } catch (...) {
        XLIBCErrSetEx(ERR_SYSTEM_CALL, function, 0);
    }
    return failure;
}

}  // namespace kest::core
