/* SPDX-License-Identifier: MIT */
/*
 * tavo_xdr_array.h - the bulk XDR paths of libtavo (internal, not installed).
 *
 * Every large fixed array of the wire records goes through one of these
 * helpers, so the fast path lives in one place:
 *  - tavo_xdr_int_array: n ints as n 4-byte big-endian units (xdr_vector of
 *    xdr_int); used for tag and instance lists (1070, 1024, 2048, 4097).
 *  - tavo_xdr_char_units: n chars as n 4-byte units holding 0..255 each
 *    (xdr_vector of an unsigned xdr_char); used for the text vectors of
 *    TAVO_node_info and TAVO_param (1698, 35, 1698, 256).
 *  - tavo_xdr_char_unit: one char as one such unit.
 *
 * When the stream offers an inline buffer for all n*4 bytes (XDR_INLINE;
 * libtirpc's aligned memory streams do) the units are converted in one
 * plain loop; otherwise each element goes through the libtirpc primitive,
 * so the helpers work on any stream and in every direction. XDR_FREE does
 * nothing and succeeds: the records hold no pointers.
 *
 * A char unit is written as (uint32_t)(unsigned char)c, never sign-extended
 * (plain char is signed here, and libtirpc's xdr_char would send 0xE9 as
 * FF FF FF E9); decoding keeps the low 8 bits and ignores the upper three
 * bytes.
 *
 * Return 1 on success, 0 when the stream has no room or no bytes left;
 * elements handled before a failure stay as they are.
 */
#ifndef TAVO_TAVO_XDR_ARRAY_H
#define TAVO_TAVO_XDR_ARRAY_H

#include <rpc/types.h>
#include <rpc/xdr.h>

bool_t tavo_xdr_int_array(XDR *xdrs, int *elements, u_int n);
bool_t tavo_xdr_char_units(XDR *xdrs, char *elements, u_int n);
bool_t tavo_xdr_char_unit(XDR *xdrs, unsigned char *c);

#endif /* TAVO_TAVO_XDR_ARRAY_H */
