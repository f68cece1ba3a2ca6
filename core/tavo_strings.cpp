// SPDX-License-Identifier: MIT
// tavo_strings.cpp - the text of each status code, indexed by its value.
// No function of the library reads the table; applications show it.

#include <iterator>

#include "tavo_api.h"
#include "tavo_text_table.h"

extern "C" {

// Defined constexpr so that the check below sees every entry; the header's
// declaration gives it external linkage.
constexpr const char *const tavo_error_strings[] = {
    /* TAVO_STATUS_SUCCESS */ "Success",
    /* TAVO_STATUS_FAILURE */ "Failed",
    /* TAVO_STATUS_VERSION_MISMATCH */ "Version mismatch",
    /* TAVO_STATUS_NOT_IMPLIMENTED */ "Not Implemented",
    /* TAVO_STATUS_IN_USE */ "Resource Busy",
    /* TAVO_STATUS_UNKNOWN_ERROR */ "Unknown Error",
    /* TAVO_STATUS_INVALID_VALUE */ "Invalid Value",
    /* TAVO_STATUS_VALUE_OUT_OF_RANGE */ "Value out of range",
    /* TAVO_STATUS_INVALID_SIZE */ "Invalid number of characters",
    /* TAVO_STATUS_MISSING_MANDATORY_PARAM */ "Parameter Missing",
    /* TAVO_STATUS_READONLY */ "Read only property",
    /* TAVO_STATUS_SMALL_ARRAY */ "Array length small",
    /* TAVO_STATUS_NOT_INITIALIZED */ "Hierarchy Not initialised",
    /* TAVO_STATUS_INVALID_LO_ADDRESS */
    "The IPAddress for the \"lo\" interface should be \"127.0.0.1\" for TAVO daemon to start.",
    /* TAVO_STATUS_CORE_LAST_ERROR */ "Last Error",
};

}  // extern "C"

static_assert(std::size(tavo_error_strings) == TAVO_STATUS_COUNT);
static_assert(TAVO_STATUS_CORE_LAST_ERROR + 1 == TAVO_STATUS_COUNT);
static_assert(tavo::every_entry_has_text(tavo_error_strings), "a status code has no text");
