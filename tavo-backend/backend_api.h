/* SPDX-License-Identifier: MIT */
/*
 * backend_api.h - texts of the adapter back-end's error and notice
 * conditions, indexed from 0. No function of the library reads the table.
 */
#ifndef TAVO_BACKEND_API_H
#define TAVO_BACKEND_API_H

#include "tavo_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_BACKEND_ERROR_COUNT 299

/* Entry 38 is "Backend last Error"; the last entry, 298, is "Error". */
TAVO_EXPORT extern const char *const tavo_backend_error_strings[TAVO_BACKEND_ERROR_COUNT];

#ifdef __cplusplus
}
#endif

#endif /* TAVO_BACKEND_API_H */
