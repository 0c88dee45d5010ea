// No exception crosses the C interface: an allocation failure inside a
// function becomes its failure result and an out-of-memory error record.
#pragma once

#include <new>

#include "kest/error.h"

namespace kest::updater {

template <typename R, typename F>
R Boundary(R on_failure, const char *module, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        XLIBCErrSetEx(ERR_OUT_OF_MEMORY, module, 0);
        return on_failure;
    }
}

}  // namespace kest::updater
