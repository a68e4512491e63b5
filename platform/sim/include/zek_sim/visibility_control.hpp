#pragma once

#define ZEK_SIM_PUBLIC __attribute__((visibility("default")))
#define ZEK_SIM_LOCAL __attribute__((visibility("hidden")))
