/* SPDX-License-Identifier: MIT */
/* A C99 application built against the installed headers and library. */
#include <stdio.h>
#include <tavo/backend_api.h>
#include <tavo/tavo_api.h>

int main(void) {
  /* Before TAVO_init every request call answers "not initialised". */
  TAVO_status_t code = 0;
  char text[TAVO_STATUS_STRING_LEN];
  TAVO_status_t rc = TAVO_get_last_status(&code, text);
  if (rc != TAVO_STATUS_NOT_INITIALIZED) {
    fprintf(stderr, "expected %d, got %d\n", TAVO_STATUS_NOT_INITIALIZED, rc);
    return 1;
  }
  printf("consumer: %s / %s\n", tavo_error_strings[rc], tavo_backend_error_strings[298]);
  return 0;
}
