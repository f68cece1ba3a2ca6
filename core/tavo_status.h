/* SPDX-License-Identifier: MIT */
/*
 * tavo_status.h - the status codes of the tavo2d protocol.
 *
 * The bottom of the library's vocabulary: the socket layer, the frame
 * functions, the client calls and the daemon side all return and carry
 * these codes, so they stand here, below everything that uses them.
 * tavo_api.h includes this header; tavo_error_strings (tavo_api.h) holds the
 * text of each code.
 */
#ifndef TAVO_TAVO_STATUS_H
#define TAVO_TAVO_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int TAVO_status_t; /* a status code, one of the values below */

enum {
  TAVO_STATUS_SUCCESS = 0,                 /* success */
  TAVO_STATUS_FAILURE = 1,                 /* bad argument or failed exchange */
  TAVO_STATUS_VERSION_MISMATCH = 2,        /* daemon: versions do not match */
  TAVO_STATUS_NOT_IMPLIMENTED = 3,         /* daemon: not implemented */
  TAVO_STATUS_IN_USE = 4,                  /* daemon: resource busy */
  TAVO_STATUS_UNKNOWN_ERROR = 5,           /* socket layer failure */
  TAVO_STATUS_INVALID_VALUE = 6,           /* daemon: invalid value */
  TAVO_STATUS_VALUE_OUT_OF_RANGE = 7,      /* daemon: value out of range */
  TAVO_STATUS_INVALID_SIZE = 8,            /* daemon: invalid number of characters */
  TAVO_STATUS_MISSING_MANDATORY_PARAM = 9, /* daemon: a mandatory parameter is missing */
  TAVO_STATUS_READONLY = 10,               /* daemon: the property is read-only */
  TAVO_STATUS_SMALL_ARRAY = 11,            /* daemon: an array is too small */
  TAVO_STATUS_NOT_INITIALIZED = 12,        /* the client is not initialised */
  TAVO_STATUS_INVALID_LO_ADDRESS = 13,     /* no connection to 127.0.0.1 */
  TAVO_STATUS_CORE_LAST_ERROR = 14         /* last value of the enumeration */
};

#define TAVO_STATUS_COUNT 15 /* codes 0 .. 14 */

#ifdef __cplusplus
}
#endif

#endif /* TAVO_TAVO_STATUS_H */
