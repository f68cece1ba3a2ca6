/* SPDX-License-Identifier: MIT */
/*
 * tavo_export.h - marks the names that leave the shared library.
 * The library is built with hidden visibility; only TAVO_EXPORT names and
 * the names of the version script are public.
 */
#ifndef TAVO_TAVO_EXPORT_H
#define TAVO_TAVO_EXPORT_H

#if defined(TAVO_BUILDING_LIBRARY) && defined(__GNUC__)
#define TAVO_EXPORT __attribute__((visibility("default")))
#else
#define TAVO_EXPORT
#endif

#endif /* TAVO_TAVO_EXPORT_H */
