# SPDX-License-Identifier: MIT
# Adds tests/support once, from whichever of tests/, bench/ and fuzz/ is
# configured first (bench/ and fuzz/ come before tests/).
if(NOT TARGET tavo_support)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)
endif()
