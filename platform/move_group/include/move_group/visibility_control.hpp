/*
 * Macros that export symbols from a shared library or hide them.
 */
#pragma once

#define MOVE_GROUP_PUBLIC __attribute__((visibility("default")))
#define MOVE_GROUP_LOCAL __attribute__((visibility("hidden")))
