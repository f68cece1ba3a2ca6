/* SPDX-License-Identifier: MIT */
/*
 * port_rule.h - the value rule of a TAVO_TCP_PORT setting, one for the
 * environment variable and the line of "/etc/tavo.conf" (port_file.cpp).
 * Not installed, not exported from the shared library.
 */
#ifndef TAVO_PORT_RULE_H
#define TAVO_PORT_RULE_H

namespace tavo::sock_internal {

/* The value rule of a TAVO_TCP_PORT setting, the same for the environment
 * variable and the file's line (text is what follows the "="): leading
 * blanks skipped, the value runs to the next blank, converted as strtol
 * with base 0 and consumed whole, 1 .. 65535. True and *port set, or false
 * and *port untouched. */
bool port_value(const char *text, int *port);

}  // namespace tavo::sock_internal

#endif /* TAVO_PORT_RULE_H */
