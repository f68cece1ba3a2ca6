/* SPDX-License-Identifier: MIT */
/* The client API called from C99: the public headers compile as C, and a
 * short session runs through the C calling convention. The C++ test drives
 * these functions against the fake daemon. */
#include "c_api.h"

#include <stddef.h>
#include <string.h>

#include "tavo_api.h"

int c_api_session(void) {
  TAVO_status_t code = -1;
  char text[TAVO_STATUS_STRING_LEN];
  char name[TAVO_NAME_LEN];
  char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {"alpha", "", "gamma"};
  node_tag_t tag = 0;
  TAVO_persistency_info pinfo;
  TAVO_param_info params;

  if (TAVO_refresh_group(1) != TAVO_STATUS_NOT_INITIALIZED) return 1;
  if (TAVO_init() != TAVO_STATUS_SUCCESS) return 2;
  if (!tavo_client_initialized || buf_in == NULL || buf_out == NULL) return 3;
  if (TAVO_get_node_tag(0, "eth0", &tag, 7) != TAVO_STATUS_SUCCESS) return 4;
  if (TAVO_get_node_name(tag, name, 0) != TAVO_STATUS_SUCCESS) return 5;
  if (TAVO_do_action(1, 2, rows, NULL) != TAVO_STATUS_SUCCESS) return 6;
  if (TAVO_get_param_info(2, &params) != TAVO_STATUS_SUCCESS || params.param_count != 0) return 7;
  if (TAVO_get_persistence_info(3, &pinfo) != TAVO_STATUS_SUCCESS) return 8;
  if (TAVO_get_last_status(&code, text) != TAVO_STATUS_SUCCESS || code != 0) return 9;
  if (TAVO_get_node_name(tag, name, 8) != TAVO_STATUS_FAILURE) return 10;
  if (strcmp(tavo_error_strings[TAVO_STATUS_SUCCESS], "Success") != 0) return 11;
  if (TAVO_exit() != TAVO_STATUS_SUCCESS || tavo_client_initialized) return 12;
  return 0;
}
