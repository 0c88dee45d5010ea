// Inside the update driver: the "%s:%d " message family and the bracket of
// a core-library failure.
#pragma once

#include <syslog.h>

#include "kest/error.h"

#define UPDT_LOG(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define UPDT_ERR(fmt, ...) UPDT_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UPDT_INFO(fmt, ...) UPDT_LOG(LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

#define UPDT_ERR_FMT "[0x%04X %s:%d]"
#define UPDT_ERR_ARGS XLIBCErrGet(), (XLIBCErrorGetFile() ? XLIBCErrorGetFile() : ""), XLIBCErrorGetLine()
