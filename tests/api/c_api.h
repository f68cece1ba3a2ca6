/* SPDX-License-Identifier: MIT */
/* The C99 session of c_api.c, called from the C++ test. */
#ifndef TAVO_TESTS_API_C_API_H
#define TAVO_TESTS_API_C_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every step went as expected, else the number of the failed step. */
int c_api_session(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_TESTS_API_C_API_H */
